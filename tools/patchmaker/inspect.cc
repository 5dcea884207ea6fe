// patchmaker inspect: what a patch holds, or its listing as a script.
#include <cstdint>
#include <string>
#include <vector>

#include "builder/inspect.h"
#include "builder/script/listing.h"
#include "tools/patchmaker/cli.h"
#include "tools/patchmaker/commands.h"

namespace {

// Filled by OptionTable::read through the pointers that describe binds, so every field keeps its
// default unless its flag or operand appears.
struct InspectOptions {
  bool list = false;
  std::vector<std::string> paths;  // PATCH
};

// Help text and parsing both go through this one binding; inspectHelp passes a throwaway struct
// only to get the text.
void describe(OptionTable* t, InspectOptions* o) {
  t->flag("--list",
          "prints the container as a script instead, which create --script "
          "turns back into the same container",
          &o->list);
  t->operands("PATCH", "the patch", &o->paths);
}

const char kDescription[] =
    "prints the container's header, check block, result digest and "
    "command counts.";

// The line callback for listPatch; its context pointer is unused, which is why the call passes
// nullptr.
void printLine(const std::string& line, void*) { say("%s\n", line.c_str()); }

}  // namespace

std::string inspectHelp() {
  InspectOptions ignored;
  OptionTable table("inspect", kDescription);
  describe(&table, &ignored);
  return table.help();
}

int runInspect(const std::vector<std::string>& args) {
  InspectOptions o;
  OptionTable table("inspect", kDescription);
  describe(&table, &o);
  int status = 0;
  // When read returns false, parsing has stopped and status holds the exit code to return as is.
  if (!table.read(args, &status)) return status;
  // Zero operands leave path empty and fall through to the "needs PATCH" error below, as does a
  // single empty operand.
  if (o.paths.size() > 1) return usageError("inspect takes one PATCH");
  std::string path = o.paths.empty() ? std::string() : o.paths[0];
  bool list = o.list;
  if (path.empty()) return usageError("inspect needs PATCH");
  // The listing path opens the file itself and surveys the stream only after printing, so a
  // listing is shown even for a patch whose ending is broken.
  if (list) {
    PatchFile patch;
    Status opened = openPatchFile(path, &patch);
    if (!opened.ok()) return failure(opened.message);
    ListingFacts facts;
    listPatch(patch, path, printLine, nullptr, &facts);
    // An empty string from describeEnding means the ending is acceptable; any text becomes a
    // failure prefixed with the path, reported after the file is closed.
    std::string broken = describeEnding(surveyStream(patch.stream));
    closePatchFile(&patch);
    return broken.empty() ? 0 : failure(path + ": " + broken);
  }
  PatchSummary s;
  Status inspected = inspectPatch(path, &s);
  if (!inspected.ok()) return failure(inspected.message);
  const StreamSurvey& stream = s.stream;
  const CommandCounts& n = stream.counts;
  // Casting to unsigned long long keeps every %llu argument the type printf expects, whatever
  // uint64_t is on the platform.
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  say("file: %s, %llu bytes\n", path.c_str(), u(s.fileSize));
  say("stub: %llu bytes\n", u(s.stubSize));
  if (s.alignment > 0) {
    say("alignment: %llu zero bytes\n", u(s.alignment));
  }
  if (s.guarded) {
    say("guard record: %zu bytes: refuses every file but one of %llu bytes "
        "with sha256 %s; checks that the result is %llu bytes with sha256 "
        "%s\n",
        kGuardRecordSize, u(s.guard.oldSize),
        hexText(s.guard.oldDigest, kDigestSize).c_str(), u(s.guard.newSize),
        hexText(s.guard.newDigest, kDigestSize).c_str());
  } else {
    say("guard record: none\n");
  }
  say("container: %llu bytes (header length field %llu)\n", u(s.containerSize),
      u(s.lengthField));
  if (s.signatureSize > 0) {
    say("signature: a certificate table of %llu bytes after the container "
        "(not verified here)\n",
        u(s.signatureSize));
  } else {
    say("signature: none\n");
  }
  say("version: %u.%u.%u\n", s.version[0], s.version[1], s.version[2]);
  say("check block: %zu region%s\n", s.checkBlock.size(),
      s.checkBlock.size() == 1 ? "" : "s");
  for (const CheckRecord& r : s.checkBlock) {
    say("  offset 0x%llx length %llu sha256 %s\n", u(r.offset), u(r.length),
        hexText(r.digest, kDigestSize).c_str());
  }
  if (stream.hasResultDigest) {
    say("result digest: %s over %llu bytes\n",
        hexText(stream.resultDigest, kDigestSize).c_str(),
        u(stream.resultSize));
  } else {
    say("result digest: none\n");
  }
  say("commands: %llu\n", u(stream.commands));
  // Byte columns are count times a fixed command size, e.g. 4 checks print 4 * kCheckCommandSize;
  // writes instead use their own total, n.writeBytes.
  say("  check   %10llu  %12llu bytes\n", u(n.checks),
      u(n.checks * kCheckCommandSize));
  say("  move    %10llu  %12llu bytes, moving %llu\n", u(n.moves),
      u(n.moves * kMoveCommandSize), u(n.movedBytes));
  say("  fill    %10llu  %12llu bytes, filling %llu\n", u(n.fills),
      u(n.fills * kFillCommandSize), u(n.filledBytes));
  say("  resize  %10llu  %12llu bytes\n", u(n.resizes),
      u(n.resizes * kResizeCommandSize));
  say("  write   %10llu  %12llu bytes, %llu relative, %llu data bytes\n",
      u(n.writes), u(n.writeBytes), u(n.relativeWrites), u(n.writtenBytes));
  // The ending is judged only after the counts are printed, so a broken stream still shows its
  // counts but gets no End row and exits with failure.
  std::string broken = describeEnding(stream);
  if (!broken.empty()) return failure(path + ": " + broken);
  // The End row always shows a count of 1 because it is printed only once the ending has passed
  // describeEnding.
  say("  end     %10d  %12zu bytes\n", 1, kEndCommandSize);
  // Printed only when nonzero, so a patch whose End is directly followed by the trailer adds no
  // line.
  if (stream.trailingBytes > 0) {
    say("bytes between End and trailer: %llu\n", u(stream.trailingBytes));
  }
  return 0;
}
