// qz md5: digests in md5sum's format, streamed in fixed-size chunks.
#include <qz/digest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/io.h"
#include "common/text.h"

namespace qzcli {
namespace {

// Digests each file through one 64 KiB buffer that the command allocates once and every file
// reuses, so memory does not grow with file size. The same digest routine serves printing and
// checking lists.
constexpr std::size_t kChunk = 64 * 1024;

// `buf` must hold kChunk bytes; its old contents do not matter.
std::string DigestOf(const std::string& path, unsigned char* buf) {
  Input in(path);
  CMD5 md5;
  MD5_CTX ctx;
  md5.MD5Init(&ctx);
  // A short read ends the loop: 100000 bytes come as 65536 and 34464. A file of exactly 65536
  // needs a second read, of 0 bytes.
  for (std::size_t n = kChunk; n == kChunk;) {
    n = in.Read(buf, kChunk);
    md5.MD5Update(&ctx, buf, static_cast<unsigned int>(n));
  }
  unsigned char digest[16];
  md5.MD5Final(digest, &ctx);
  return qz::LowerHex(digest, sizeof digest);
}

}  // namespace

void AddMd5Command(CLI::App& app) {
  static std::vector<std::string> files;
  static CheckOptions o;
  CLI::App* md5 = app.add_subcommand(
      "md5", "Print MD5 digests as md5sum does, or check them (-c); no FILE or -: stdin");
  md5->add_option("FILE", files, "files to digest; with -c, lists to check")->check(NotEmpty());
  AddCheckOptions(md5, &o, "DIGEST  FILE");
  md5->callback([md5] {
    SettleCheckOptions(&o, md5, false);
    const std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
    if (o.check->count() > 0) {
      CheckLists(files, o, [&](const std::string& f) { return DigestOf(f, buf.get()); });
      return;
    }
    // Only printing falls back to "-" here; a check passes the list on as given.
    if (files.empty()) files.emplace_back("-");
    ForEachFile(files, [&](const std::string& f) {
      return SumLine(DigestOf(f, buf.get()), f, {o.tag, o.zero});
    });
  });
}

}  // namespace qzcli
