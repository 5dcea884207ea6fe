// Locating a container in a signed PE image: it ends where the certificate
// table begins, nothing is read from the table, and a table that is
// malformed or followed by other bytes leaves the file without a container.
// Every other file is located from its last 8 bytes, as before.
#include <gtest/gtest.h>

#include "engine/container.h"
#include "engine/peimage.h"
#include "tests/support/pe_image.h"
#include "tests/unit/engine_harness.h"

namespace {

const Bytes kTarget = bytesOf("0123456789abcdef");
const Bytes kPatched = bytesOf("0123PATCHED456789abcdef");

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The container every case carries: turns kTarget into kPatched.
Bytes realContainer() {
  return ContainerBuilder().move(4, 11, 12).writeAbsolute(4, bytesOf("PATCHED")).end().build();
}

// What an attacker hides inside a table: a container of its own whose
// trailer is the file's last 8 bytes.
Bytes injectedContainer() {
  return ContainerBuilder().writeAbsolute(0, bytesOf("EVIL")).end().build();
}

Bytes alignedImage(const PeImageSpec& spec = {}) { return peImage(spec); }

// image + container, then padded with zeros before the container so that
// the file is a multiple of 8 bytes long, as patchmaker writes it.
Bytes patchOf(const Bytes& image, const Bytes& container) {
  Bytes file = image;
  while ((file.size() + container.size()) % 8 != 0) file.push_back(0);
  return join(file, container);
}

struct Case {
  const char* name;
  Bytes file;
  bool found;
  uint64_t end;            // where the container ends, when found
  uint64_t signatureSize;  // the table behind it
};

std::vector<Case> cases() {
  const Bytes container = realContainer();
  const Bytes unsignedPatch = patchOf(alignedImage(), container);
  const uint64_t u = unsignedPatch.size();
  const Bytes signedPatch = withCertificateTable(unsignedPatch, 0x400);

  std::vector<Case> out;
  out.push_back({"an unsigned PE image", unsignedPatch, true, u, 0});
  out.push_back({"a signed PE image", signedPatch, true, u, 0x400});
  out.push_back({"a table of just its header", withCertificateTable(unsignedPatch, 8), true, u, 8});
  {
    PeImageSpec plus;
    plus.plus = true;
    Bytes p = patchOf(alignedImage(plus), container);
    out.push_back({"a signed PE32+ image", withCertificateTable(p, 0x208), true, p.size(), 0x208});
  }
  {
    // A container and trailer of its own at the end of the table, the table
    // grown to hold them: never read.
    Bytes injected = injectedContainer();
    // Filler, then the injected container flush with the table's end.
    size_t fill = 0x200 + (8 - injected.size() % 8) % 8;
    Bytes table(fill, 0x5A);
    for (uint8_t b : injected) table.push_back(b);
    Bytes file = withCertificateTable(unsignedPatch, static_cast<uint32_t>(table.size()));
    std::copy(table.begin() + 8, table.end(), file.begin() + u + 8);
    out.push_back({"a container injected into the table", file, true, u, table.size()});
  }
  out.push_back({"bytes appended after the table", join(signedPatch, {1, 2, 3, 4}), false, 0, 0});
  {
    // The appended bytes end in a trailer that leads to the real container.
    Bytes file = signedPatch;
    appendLe(&file, file.size() + 8 - (u - container.size()), 8);
    out.push_back({"a trailer appended after the table", file, false, 0, 0});
  }
  {
    Bytes file = signedPatch;
    setSecurityDirectory(&file, static_cast<uint32_t>(u), 4);
    file.resize(u + 4);
    out.push_back({"a table smaller than its header", file, false, 0, 0});
  }
  {
    Bytes file = signedPatch;
    setSecurityDirectory(&file, static_cast<uint32_t>(u), 0x401);
    out.push_back({"a table reaching past the file", file, false, 0, 0});
  }
  {
    Bytes file = signedPatch;
    setSecurityDirectory(&file, static_cast<uint32_t>(file.size() + 8), 8);
    out.push_back({"a table starting past the file", file, false, 0, 0});
  }
  {
    // 0xFFFFFFF8 + 0x10 wraps to 8 in 32 bits.
    Bytes file = signedPatch;
    setSecurityDirectory(&file, 0xFFFFFFF8u, 0x10);
    out.push_back({"an offset and size that wrap in 32 bits", file, false, 0, 0});
  }
  {
    // A "table" over the headers themselves, ending with the file.
    Bytes file = signedPatch;
    setSecurityDirectory(&file, 0x40, static_cast<uint32_t>(file.size() - 0x40));
    out.push_back({"a table over the headers", file, false, 0, 0});
  }
  {
    // The trailer just before the table leads before the file's start.
    Bytes file = unsignedPatch;
    std::fill(file.end() - 8, file.end(), 0xFF);
    out.push_back({"a trailer leading outside", withCertificateTable(file, 0x10), false, 0, 0});
  }
  {
    Bytes file = signedPatch;
    setSecurityDirectory(&file, static_cast<uint32_t>(u), 0);
    out.push_back({"an empty security directory: the file's own end", file, false, 0, 0});
    Bytes empty = unsignedPatch;
    setSecurityDirectory(&empty, 0x1234, 0);
    out.push_back({"an address without a size counts as unsigned", empty, true, u, 0});
  }
  {
    PeImageSpec four;
    four.directories = 4;
    Bytes p = patchOf(alignedImage(four), container);
    out.push_back({"no security entry: located from the end", p, true, p.size(), 0});
    out.push_back({"no security entry, table bytes appended", join(p, Bytes(16, 0)), false, 0, 0});
  }
  {
    PeImageSpec shortHeader;
    shortHeader.optionalHeaderSize = 96 + 8 * 4;  // room for 4 directories
    Bytes p = patchOf(alignedImage(shortHeader), container);
    out.push_back({"an optional header too short for the entry", p, true, p.size(), 0});
  }
  {
    Bytes p = unsignedPatch;
    p[0x3C] = 0xF0;
    p[0x3D] = 0xFF;
    p[0x3E] = 0xFF;
    p[0x3F] = 0x7F;
    out.push_back({"e_lfanew past the file: no PE image", p, true, u, 0});
  }
  {
    Bytes elf = join(bytesOf("\x7f"
                             "ELF"),
                     patternBytes(200, 3));
    Bytes p = patchOf(elf, container);
    out.push_back({"an ELF image", p, true, p.size(), 0});
    out.push_back(
        {"an ELF image with bytes after its trailer", join(p, Bytes(16, 0)), false, 0, 0});
  }
  return out;
}

TEST(Signature, TheOneLocatorEndsTheContainerWhereTheTableBegins) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Exactly sized on the heap, so that a read past the file shows.
    std::vector<uint8_t> file(c.file.begin(), c.file.end());
    file.shrink_to_fit();
    ContainerLocation location;
    PatchHeader header;
    ASSERT_EQ(findContainer(file.data(), file.size(), &location, &header), c.found);
    if (!c.found) continue;
    EXPECT_EQ(location.end, c.end);
    EXPECT_EQ(location.signatureSize, c.signatureSize);
    EXPECT_EQ(location.headerOffset, c.end - realContainer().size());
  }
}

class SignedPatchTest : public EngineTest {};

// The patcher takes its commands from the signed part alone: the target
// becomes kPatched or the run fails as for a file without a container,
// never with the injected bytes.
TEST_F(SignedPatchTest, ThePatcherRunsOnlyTheContainerBeforeTheTable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    writeFile(targetPath, kTarget);
    ApplyOutcome outcome = apply(c.file);
    if (c.found) {
      EXPECT_TRUE(outcome.done);
      EXPECT_EQ(outcome.ended, RunOutcome::Patched);
      EXPECT_EQ(outcome.messages, L"");
      EXPECT_EQ(readFile(targetPath), kPatched);
    } else {
      EXPECT_FALSE(outcome.done);
      EXPECT_EQ(outcome.ended, RunOutcome::NotAPatch);
      EXPECT_EQ(outcome.messages,
                L"ERROR: not support patch file " + wide(containerPath) + L"\n\n");
      EXPECT_EQ(readFile(targetPath), kTarget);
    }
  }
}

// The checksum summed wide and folded once, in pieces of any size, equals
// the word-by-word fold of the documented algorithm.
TEST(PeChecksumTest, PiecesOfAnySizeGiveTheDocumentedChecksum) {
  const struct {
    const char* name;
    size_t size;
    uint64_t fieldAt;
  } cases[] = {
      {"an empty file", 0, 0},
      {"odd length", 1001, 0xD8},
      {"field at an odd offset", 4096, 0x41},
      {"field at the very end", 400, 396},
      {"field past the end", 300, 1000},
      {"all 0xFF words", 70000, 0x100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = c.size == 70000 ? Bytes(c.size, 0xFF) : patternBytes(c.size, 7);
    uint32_t want = referencePeChecksum(file, c.fieldAt);
    for (size_t piece : {size_t{1}, size_t{3}, size_t{64}, size_t{4097}, c.size + 1}) {
      SCOPED_TRACE(piece);
      PeChecksum sum(c.fieldAt);
      for (size_t at = 0; at < file.size(); at += piece) {
        sum.update(file.data() + at, std::min(piece, file.size() - at));
      }
      EXPECT_EQ(sum.finish(), want);
    }
  }
}

}  // namespace
