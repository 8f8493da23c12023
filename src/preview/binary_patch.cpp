#include "preview/binary_patch.h"

#include <nettle/sha1.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string_view>

#include "search/scan.h"

namespace zt::engine {

namespace {

using Next = search::MatchSink::Next;
using Digest = std::array<uint8_t, SHA1_DIGEST_SIZE>;

constexpr std::string_view kMeta = "\x1b[1m";  // the two header lines at a terminal, as git's
constexpr std::string_view kReset = "\x1b[m";
constexpr size_t kLineBytes = 52;  // deflated bytes in one base85 line at most
constexpr std::string_view kBase85 =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~";

// git's object name of a blob: the SHA-1 of "blob SIZE\0", then the bytes.
class ObjectHash {
 public:
  explicit ObjectHash(uint64_t size) {
    sha1_init(&ctx_);
    const std::string head = "blob " + std::to_string(size);
    update(reinterpret_cast<const uint8_t*>(head.c_str()), head.size() + 1);
  }
  void update(const uint8_t* data, size_t n) { sha1_update(&ctx_, n, data); }
  Digest digest() {
    Digest d{};
    sha1_digest(&ctx_, d.size(), d.data());
    return d;
  }

 private:
  sha1_ctx ctx_{};
};

std::string hex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// zlib's memory from operator new, so that a refusal of it is the run's
// refusal of memory like any other.
voidpf zlib_alloc(voidpf, uInt items, uInt size) {
  return ::operator new (size_t{items} * size, std::nothrow);
}
void zlib_free(voidpf, voidpf p) { ::operator delete(p); }

// The new bytes deflated and written out as git's base85 lines: each line a
// length character (A-Z for 1-26 bytes, a-z for 27-52), then each four bytes
// (the last ones padded with zeros) as five digits, most significant first.
class Literal {
 public:
  explicit Literal(report::Console& out) : out_(out) {
    stream_.zalloc = zlib_alloc;
    stream_.zfree = zlib_free;
    if (deflateInit(&stream_, Z_BEST_SPEED) != Z_OK) throw std::bad_alloc();
  }
  ~Literal() { deflateEnd(&stream_); }
  Literal(const Literal&) = delete;
  Literal& operator=(const Literal&) = delete;

  void write(const uint8_t* data, size_t n) {
    // avail_in is 32 bits wide.
    while (n > 0) {
      const size_t k = std::min<size_t>(n, size_t{1} << 30);
      stream_.next_in = const_cast<uint8_t*>(data);
      stream_.avail_in = static_cast<uInt>(k);
      deflate_all(Z_NO_FLUSH);
      data += k;
      n -= k;
    }
  }

  // The rest of the deflated stream, its last line and the empty line that
  // ends the hunk.
  void finish() {
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    deflate_all(Z_FINISH);
    if (held_ > 0) line();
    text_.push_back('\n');
    out_.print_bytes(text_);
    text_.clear();
  }

 private:
  void deflate_all(int flush) {
    for (;;) {
      stream_.next_out = deflated_.data();
      stream_.avail_out = static_cast<uInt>(deflated_.size());
      const int z = deflate(&stream_, flush);
      take(deflated_.data(), deflated_.size() - stream_.avail_out);
      if (z == Z_STREAM_END) return;
      // Room left over: all the input is in, and under Z_NO_FLUSH nothing
      // more comes out until more goes in.
      if (flush == Z_NO_FLUSH && stream_.avail_out > 0) return;
    }
  }

  void take(const uint8_t* p, size_t n) {
    while (n > 0) {
      const size_t k = std::min(n, kLineBytes - held_);
      std::memcpy(chunk_.data() + held_, p, k);
      held_ += k;
      p += k;
      n -= k;
      if (held_ == kLineBytes) line();
    }
  }

  void line() {
    text_.push_back(static_cast<char>(held_ <= 26 ? 'A' + held_ - 1 : 'a' + held_ - 27));
    for (size_t i = 0; i < held_; i += 4) {
      uint32_t v = 0;
      for (size_t j = 0; j < 4; ++j) v = v << 8 | (i + j < held_ ? chunk_[i + j] : 0u);
      char digits[5];
      for (int d = 4; d >= 0; --d) {
        digits[d] = kBase85[v % 85];
        v /= 85;
      }
      text_.append(digits, sizeof digits);
    }
    text_.push_back('\n');
    held_ = 0;
    if (text_.size() >= kFlushAt) {
      out_.print_bytes(text_);
      text_.clear();
    }
  }

  static constexpr size_t kFlushAt = 4096;

  report::Console& out_;
  z_stream stream_{};
  std::array<uint8_t, 4096> deflated_{};
  std::array<uint8_t, kLineBytes> chunk_{};
  size_t held_ = 0;
  std::string text_;
};

// One pass over the whole file: the sizes of both contents and the
// occurrences, and what the pass is for: the hash of either, the literal.
class Pass final : public search::MatchSink {
 public:
  explicit Pass(DiffContext& tools) : tools_(tools) {}

  ObjectHash* old_hash = nullptr;
  ObjectHash* new_hash = nullptr;
  Literal* literal = nullptr;
  uint64_t old_size = 0;
  uint64_t new_size = 0;
  uint64_t occurrences = 0;

  Next first_match(off_t) override { return Next::go_on; }
  Next bytes(const uint8_t* data, size_t n, Piece) override {
    old_bytes(data, n);
    new_bytes(data, n);
    return Next::go_on;
  }
  Next match() override {
    ++occurrences;
    old_bytes(reinterpret_cast<const uint8_t*>(tools_.old_bytes.data()), tools_.old_bytes.size());
    new_bytes(reinterpret_cast<const uint8_t*>(tools_.new_bytes.data()), tools_.new_bytes.size());
    return Next::go_on;
  }
  Next match_run(size_t n) override;
  Next after_read() override { return Next::go_on; }

 private:
  void old_bytes(const uint8_t* data, size_t n) {
    old_size += n;
    if (old_hash != nullptr) old_hash->update(data, n);
  }
  void new_bytes(const uint8_t* data, size_t n) {
    new_size += n;
    if (new_hash != nullptr) new_hash->update(data, n);
    if (literal != nullptr) literal->write(data, n);
  }
  // `n` times the bytes of `s`, a buffer at a time, to `to`.
  template <typename To>
  void repeated(const std::string& s, size_t n, To to) {
    if (s.empty() || n == 0) return;
    const size_t per = std::min(n, tools_.copy.size() / s.size());
    uint8_t* scratch = tools_.copy.data();
    for (size_t i = 0; i < per; ++i) std::copy(s.begin(), s.end(), scratch + i * s.size());
    while (n > 0) {
      const size_t k = std::min(per, n);
      (this->*to)(scratch, k * s.size());
      n -= k;
    }
  }

  DiffContext& tools_;
};

Next Pass::match_run(size_t n) {
  occurrences += n;
  // The copy buffer is idle during these passes: the old string over and
  // over, then the new one.
  repeated(tools_.old_bytes, n, &Pass::old_bytes);
  repeated(tools_.new_bytes, n, &Pass::new_bytes);
  return Next::go_on;
}

bool scan(platform::FileSystem& fs, int fd, DiffContext& tools, Pass& pass, DiffResult& result) {
  search::ScanRange range;
  range.by_offset = true;  // from its start, wherever an earlier pass left the file
  range.every_byte = true;
  const search::ScanResult r = search::scan_file(fs, fd, tools.searcher, tools.whole, pass, range);
  if (r.ok) return true;
  result.stopped = true;
  result.error = r.error;
  return false;
}

// The pass did not find what the first found: the file changed meanwhile.
bool same(const Pass& pass, const Pass& first, DiffResult& result) {
  if (pass.old_size == first.old_size && pass.new_size == first.new_size &&
      pass.occurrences == first.occurrences)
    return true;
  result.stopped = true;
  result.error = 0;
  return false;
}

}  // namespace

DiffResult print_binary_patch(platform::FileSystem& fs, int fd, DiffContext& tools,
                              report::Console& out, const std::string& path, mode_t mode) {
  DiffResult result;
  Pass sizes(tools);
  if (!scan(fs, fd, tools, sizes, result)) return result;
  // The look before found an occurrence that this pass does not.
  if (sizes.occurrences == 0) {
    result.stopped = true;
    return result;
  }

  ObjectHash old_hash(sizes.old_size);
  ObjectHash new_hash(sizes.new_size);
  Pass hashes(tools);
  hashes.old_hash = &old_hash;
  hashes.new_hash = &new_hash;
  if (!scan(fs, fd, tools, hashes, result) || !same(hashes, sizes, result)) return result;
  const Digest new_name = new_hash.digest();

  // Its memory is asked for before anything of the file is printed.
  Literal literal(out);
  const auto meta = [&](const std::string& text) {
    std::string line;
    if (tools.colour) line.append(kMeta);
    line.append(text);
    if (tools.colour) line.append(kReset);
    line.push_back('\n');
    out.print_bytes(line);
  };
  meta("diff --git " + report::diff_path("a/", path) + " " + report::diff_path("b/", path));
  // git's mode of a file: executable or not, by the owner's execute bit.
  meta("index " + hex(old_hash.digest()) + ".." + hex(new_name) +
       ((mode & S_IXUSR) != 0 ? " 100755" : " 100644"));
  out.print_bytes("GIT binary patch\nliteral " + std::to_string(sizes.new_size) + "\n");

  ObjectHash again(sizes.new_size);
  Pass bytes(tools);
  bytes.new_hash = &again;
  bytes.literal = &literal;
  if (!scan(fs, fd, tools, bytes, result) || !same(bytes, sizes, result)) return result;
  literal.finish();
  if (again.digest() != new_name) {
    result.stopped = true;
    return result;
  }
  result.occurrences = sizes.occurrences;
  return result;
}

}  // namespace zt::engine
