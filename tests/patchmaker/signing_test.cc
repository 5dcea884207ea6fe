// Patches a vendor signs: made by patchmaker, signed with osslsigncode and a
// certificate the test makes, then verified, inspected, checked and applied.
// The signature must cover every byte that runs, and nothing a signed file
// carries outside it (in or after the certificate table) may take over.
//
// Natively the stub is a small PE image of the tests' own making and the
// signed patches are applied with the engine in this process; under wine
// (PATCHMAKER_EXE set, see testutil.h) the stub is the Windows patcher, and
// each signed patch also runs as a program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/container.h"
#include "engine/patcher.h"
#include "tests/support/files.h"
#include "tests/support/pe_image.h"
#include "testutil.h"

namespace {

// The full path of a program on PATH; empty when there is none.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::string();
}

uint64_t le(const Bytes& b, uint64_t at, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = width; i-- > 0;) v = (v << 8) | b[at + i];
  return v;
}

void putLe(Bytes* b, uint64_t at, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) (*b)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

class Signing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    signer = onPath("osslsigncode");
    openssl = onPath("openssl");
    if (signer.empty() || openssl.empty()) {
      GTEST_SKIP() << "osslsigncode and openssl are needed (scripts/install-deps.sh "
                      "native installs them)";
    }
    writeText(dir.file("cert.cnf"),
              "[req]\ndistinguished_name = dn\nx509_extensions = ext\nprompt = no\n"
              "[dn]\nCN = Patch Test Signer\n"
              "[ext]\nkeyUsage = critical, digitalSignature\n"
              "extendedKeyUsage = codeSigning\nbasicConstraints = CA:FALSE\n");
    RunResult made = runProcess({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                 "-keyout", dir.file("key.pem"), "-out", dir.file("cert.pem"),
                                 "-days", "30", "-config", dir.file("cert.cnf")});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    if (tools().windows) {
      stub = tools().stub;
    } else {
      stub = dir.file("stub.exe");
      writeFile(stub, peImage());
    }
    std::mt19937_64 rng(7);
    old = structuredBytes(rng, 40000);
    writeFile(dir.file("old.bin"), old);
  }

  static void writeText(const std::string& path, const std::string& text) {
    writeFile(path, Bytes(text.begin(), text.end()));
  }

  // A patch from OLD to fresh, written as name; guarded unless plain.
  std::string makePatch(const Bytes& fresh, const std::string& name, bool plain = false) {
    writeFile(dir.file("new.bin"), fresh);
    std::string patch = dir.file(name);
    const Tools& t = tools();
    std::vector<std::string> args = {"create",
                                     t.path(dir.file("old.bin")),
                                     t.path(dir.file("new.bin")),
                                     "-o",
                                     t.path(patch),
                                     "--stub",
                                     t.path(stub)};
    if (plain) args.push_back("--plain");
    args.push_back("-f");  // one patch path for every size
    RunResult r = runPatchmaker(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return patch;
  }

  RunResult sign(const std::string& in, const std::string& out,
                 const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {signer,   "sign",
                                     "-h",     "sha256",
                                     "-certs", dir.file("cert.pem"),
                                     "-key",   dir.file("key.pem")};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-in", in, "-out", out});
    unlink(out.c_str());
    return runProcess(args);
  }

  RunResult verifySignature(const std::string& file) {
    return runProcess({signer, "verify", "-CAfile", dir.file("cert.pem"), file});
  }

  static bool signatureOk(const RunResult& r) {
    return r.exitCode == 0 && r.out.find("Signature verification: ok") != std::string::npos;
  }

  // Applies patch to a copy of OLD with the engine, and under wine by
  // running it, and says what each left.
  void expectApplies(const std::string& patch, const Bytes& fresh) {
    writeFile(dir.file("target.bin"), old);
    Patcher patcher;
    patcher.setTargetPath(widen(dir.file("target.bin")));
    patcher.setContainerPath(widen(patch));
    patcher.setMessageSink(discardMessages, nullptr);
    EXPECT_TRUE(patcher.apply());
    EXPECT_EQ(patcher.outcome(), RunOutcome::Patched);
    EXPECT_EQ(readFile(dir.file("target.bin")), fresh);
    if (tools().windows) {
      writeFile(dir.file("target.bin"), old);
      chmod(patch.c_str(), 0755);
      RunResult run = runPatch(patch, dir.file("target.bin"));
      EXPECT_EQ(run.exitCode, 0) << run.out;
      EXPECT_EQ(readFile(dir.file("target.bin")), fresh);
    }
  }

  // Runs patch on a copy of OLD and expects it refused as no patch, OLD left
  // as it was.
  void expectRefused(const std::string& patch) {
    writeFile(dir.file("target.bin"), old);
    Patcher patcher;
    patcher.setTargetPath(widen(dir.file("target.bin")));
    patcher.setContainerPath(widen(patch));
    patcher.setMessageSink(discardMessages, nullptr);
    EXPECT_FALSE(patcher.apply());
    EXPECT_EQ(patcher.outcome(), RunOutcome::NotAPatch);
    EXPECT_EQ(readFile(dir.file("target.bin")), old);
    if (tools().windows) {
      chmod(patch.c_str(), 0755);
      RunResult run = runPatch(patch, dir.file("target.bin"));
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_NE(run.out.find("ERROR: not support patch file"), std::string::npos) << run.out;
      EXPECT_EQ(readFile(dir.file("target.bin")), old);
    }
  }

  RunResult pm(const std::vector<std::string>& args) { return runPatchmaker(args); }

  TempDir dir;
  std::string signer;
  std::string openssl;
  std::string stub;
  Bytes old;
};

// NEW = OLD with a tail of tail bytes, so that containers of every size
// modulo 8 turn up.
Bytes freshWithTail(const Bytes& old, size_t tail) {
  Bytes fresh = old;
  fresh[1234] ^= 0x55;
  for (size_t i = 0; i < tail; ++i) fresh.push_back(static_cast<uint8_t>(i * 37 + 11));
  return fresh;
}

TEST_F(Signing, PatchesOfEverySizeStayPatchesWhenSigned) {
  const Tools& t = tools();
  Bytes stubBytes = readFile(stub);
  std::vector<bool> seen(8, false);
  int covered = 0;
  for (size_t tail = 1; tail <= 64 && covered < 8; ++tail) {
    Bytes fresh = freshWithTail(old, tail);
    std::string patch = makePatch(fresh, "fix.exe");
    Bytes bytes = readFile(patch);
    ASSERT_EQ(bytes.size() % 8, 0u);
    uint64_t trailer = le(bytes, bytes.size() - 8, 8);
    // Every patch made by default carries a guard record before its header.
    uint64_t padding = bytes.size() - trailer - kGuardRecordSize - stubBytes.size();
    ASSERT_LT(padding, 8u);
    if (seen[padding]) continue;
    seen[padding] = true;
    ++covered;
    SCOPED_TRACE(testing::Message() << "alignment " << padding);
    // The CheckSum is the one the documented algorithm gives, and the
    // signing tool agrees.
    EXPECT_EQ(le(bytes, peChecksumOffset(bytes), 4),
              referencePeChecksum(bytes, peChecksumOffset(bytes)));
    EXPECT_EQ(verifySignature(patch).out.find("invalid PE checksum"), std::string::npos);

    ASSERT_EQ(sign(patch, dir.file("signed.exe")).exitCode, 0);
    Bytes signedBytes = readFile(dir.file("signed.exe"));
    // The signing tool appended its table and nothing in front of it.
    ASSERT_EQ(Bytes(signedBytes.begin(), signedBytes.begin() + 16),
              Bytes(bytes.begin(), bytes.begin() + 16));
    EXPECT_EQ(Bytes(signedBytes.begin() + bytes.size() - 64, signedBytes.begin() + bytes.size()),
              Bytes(bytes.end() - 64, bytes.end()));
    EXPECT_TRUE(signatureOk(verifySignature(dir.file("signed.exe"))));
    expectApplies(dir.file("signed.exe"), fresh);

    // The tools read the signed patch as they read the unsigned one.
    RunResult plain = pm({"check", t.path(patch), t.path(dir.file("old.bin"))});
    RunResult signedCheck =
        pm({"check", t.path(dir.file("signed.exe")), t.path(dir.file("old.bin"))});
    EXPECT_EQ(plain.exitCode, 0);
    EXPECT_EQ(signedCheck.exitCode, 0) << signedCheck.out << signedCheck.err;
    EXPECT_NE(signedCheck.out.find("is the file"), std::string::npos);
    RunResult verified = pm({"verify", t.path(dir.file("signed.exe")), t.path(dir.file("old.bin")),
                             t.path(dir.file("new.bin"))});
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
    RunResult listPlain = pm({"inspect", t.path(patch), "--list"});
    RunResult listSigned = pm({"inspect", t.path(dir.file("signed.exe")), "--list"});
    EXPECT_EQ(listSigned.exitCode, 0);
    auto commandsOf = [](const std::string& listing) {
      std::string out;
      size_t at = 0;
      while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        if (listing[at] != '#') out += listing.substr(at, end - at) + "\n";
        at = end + 1;
      }
      return out;
    };
    EXPECT_EQ(commandsOf(listSigned.out), commandsOf(listPlain.out));
    RunResult inspected = pm({"inspect", t.path(dir.file("signed.exe"))});
    EXPECT_NE(inspected.out.find("signature: a certificate table of " +
                                 std::to_string(signedBytes.size() - bytes.size()) + " bytes"),
              std::string::npos)
        << inspected.out;
    EXPECT_NE(inspected.out.find("container: " + std::to_string(trailer) + " bytes"),
              std::string::npos);
    EXPECT_NE(pm({"inspect", t.path(patch)}).out.find("signature: none"), std::string::npos);
  }
  EXPECT_EQ(covered, 8) << "containers of every size modulo 8";
}

TEST_F(Signing, NestedRenewedAndRemovedSignaturesKeepThePatch) {
  Bytes fresh = freshWithTail(old, 300);
  // Plain: a patch without a guard record signs the same way.
  std::string patch = makePatch(fresh, "fix.exe", /*plain=*/true);
  ASSERT_EQ(sign(patch, dir.file("signed.exe")).exitCode, 0);

  // A second signature nested in the first.
  RunResult nested = sign(dir.file("signed.exe"), dir.file("nested.exe"), {"-nest"});
  ASSERT_EQ(nested.exitCode, 0) << nested.err;
  RunResult nestedVerify = verifySignature(dir.file("nested.exe"));
  EXPECT_TRUE(signatureOk(nestedVerify));
  EXPECT_NE(nestedVerify.out.find("Number of verified signatures: 2"), std::string::npos)
      << nestedVerify.out;
  expectApplies(dir.file("nested.exe"), fresh);

  // Signed again over an existing signature: the table is replaced.
  ASSERT_EQ(sign(dir.file("signed.exe"), dir.file("resigned.exe")).exitCode, 0);
  EXPECT_TRUE(signatureOk(verifySignature(dir.file("resigned.exe"))));
  expectApplies(dir.file("resigned.exe"), fresh);

  // The signature removed: the unsigned patch, as it was made.
  RunResult removed = runProcess(
      {signer, "remove-signature", "-in", dir.file("signed.exe"), "-out", dir.file("removed.exe")});
  ASSERT_EQ(removed.exitCode, 0) << removed.err;
  Bytes original = readFile(patch);
  Bytes stripped = readFile(dir.file("removed.exe"));
  ASSERT_EQ(stripped.size(), original.size());
  expectApplies(dir.file("removed.exe"), fresh);
}

// What a signed patch carries outside its signature never runs: a container
// slipped into the certificate table is ignored, bytes after the table make
// the file no patch; and the signature covers the container and its
// trailer.
TEST_F(Signing, NothingOutsideTheSignatureTakesOver) {
  Bytes fresh = freshWithTail(old, 100);
  std::string patch = makePatch(fresh, "fix.exe");
  ASSERT_EQ(sign(patch, dir.file("signed.exe")).exitCode, 0);
  const Bytes signedBytes = readFile(dir.file("signed.exe"));
  const uint64_t entry = peSecurityEntryOffset(signedBytes);
  const uint64_t table = le(signedBytes, entry, 4);
  const uint64_t tableSize = le(signedBytes, entry + 4, 4);
  ASSERT_EQ(table + tableSize, signedBytes.size());

  // A 46-byte container of its own (header, a Write of "EVIL" at 0, End,
  // trailer) plus filler to keep the table aligned, inside the table: its
  // dwLength and the directory grow, and the signature still verifies.
  Bytes evil = {0x33, 0x50, 0x53, 0x00, 1, 0, 0, 0};
  Bytes stream = {0x10, 0x00, 0x03, 'E', 'V', 'I', 'L', 0x00};
  uint64_t length = 16 + stream.size();
  for (int i = 0; i < 8; ++i) evil.push_back(static_cast<uint8_t>(length >> (8 * i)));
  evil.insert(evil.end(), stream.begin(), stream.end());
  Bytes filler((8 - (evil.size() + 8) % 8) % 8, 0);
  Bytes injected = signedBytes;
  injected.insert(injected.end(), filler.begin(), filler.end());
  injected.insert(injected.end(), evil.begin(), evil.end());
  for (int i = 0; i < 8; ++i) injected.push_back(static_cast<uint8_t>((length + 8) >> (8 * i)));
  uint64_t grown = tableSize + filler.size() + evil.size() + 8;
  putLe(&injected, table, grown, 4);  // dwLength
  putLe(&injected, entry + 4, grown, 4);
  writeFile(dir.file("injected.exe"), injected);
  EXPECT_TRUE(signatureOk(verifySignature(dir.file("injected.exe"))))
      << "the table lies outside the signature's hash";
  expectApplies(dir.file("injected.exe"), fresh);

  // Bytes appended after the table: no patch at all.
  Bytes appended = signedBytes;
  for (uint8_t b : Bytes{1, 2, 3, 4, 5, 6, 7, 8}) appended.push_back(b);
  writeFile(dir.file("appended.exe"), appended);
  expectRefused(dir.file("appended.exe"));

  // One byte changed in the container, or in the trailer: the signature no
  // longer verifies, so it covers them.
  const uint64_t trailerAt = table - 8;
  const uint64_t containerAt = table - le(signedBytes, trailerAt, 8);
  for (uint64_t at : {containerAt + 20, trailerAt + 1}) {
    SCOPED_TRACE(at);
    Bytes changed = signedBytes;
    changed[at] ^= 0x01;
    writeFile(dir.file("changed.exe"), changed);
    EXPECT_FALSE(signatureOk(verifySignature(dir.file("changed.exe"))));
  }
}

// A stub that carries a signature already would hide every container put
// behind it: refused with one line that says what to do.
TEST_F(Signing, ASignedStubIsRefused) {
  ASSERT_EQ(sign(stub, dir.file("signed-stub.exe")).exitCode, 0);
  writeFile(dir.file("new.bin"), freshWithTail(old, 10));
  const Tools& t = tools();
  RunResult r = pm({"create", t.path(dir.file("old.bin")), t.path(dir.file("new.bin")), "-o",
                    t.path(dir.file("fix.exe")), "--stub", t.path(dir.file("signed-stub.exe"))});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("carries a signature; sign the patch once it is made, not the stub"),
            std::string::npos)
      << r.err;
  EXPECT_NE(access(dir.file("fix.exe").c_str(), F_OK), 0);
}

}  // namespace
