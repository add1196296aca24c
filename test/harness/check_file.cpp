// The structural check of a database file, read byte by byte from the
// disk independently of the engine's own decoder: the header, every
// B-tree page reachable from the schema table and from every root the
// schema names (page types, cell bounds, byte coverage of each page,
// fragment counts, overflow chains, equal leaf depth, row ids in order),
// the free list, and that every page is used exactly once (the lock-byte
// page and pointer-map pages excepted).  An index must hold as many
// entries as its table has rows (partial indexes excepted).
//
// The file is untrusted: every read is bounds-checked and becomes a
// problem in the list, never a crash.
#include "check_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "os/vfs.h"

namespace {

// Holds the whole file in memory and collects problems as text. One object serves one run, because
// the page marks and the error list are filled as the checks proceed and are never reset.
class Checker {
 public:
  explicit Checker(std::string bytes) : f_(std::move(bytes)) {}

  // The order matters: the header gives the page size that all later offsets depend on, so a bad
  // one ends the run. Special pages, free list, schema and the other trees then claim their pages,
  // and only after that can unclaimed pages be reported.
  std::vector<std::string> run() {
    if (f_.empty()) return errors_;  // an empty file is an empty database
    if (f_.size() < 100) {
      error("file shorter than its header");
      return errors_;
    }
    // The literal has 15 characters, so comparing 16 bytes includes its terminating zero.
    if (memcmp(f_.data(), "Vexlor format 3", 16) != 0) {
      error("bad magic");
      return errors_;
    }
    // A page size of 65536 does not fit in two bytes and is stored as 1.
    page_size_ = be16(16) == 1 ? 65536 : be16(16);
    if (page_size_ < 512 || (page_size_ & (page_size_ - 1)) != 0) {
      error("bad page size " + std::to_string(page_size_));
      return errors_;
    }
    // Byte 20 is the number of bytes reserved at the end of each page: 4096 with 32 reserved
    // leaves 4064 usable. The cast keeps values above 127 from turning negative.
    usable_ = page_size_ - uint8_t(f_[20]);
    if (f_.size() % page_size_ != 0) error("file size not a whole number of pages");
    n_pages_ = uint32_t(f_.size() / page_size_);
    uint32_t header_pages = be32(28);
    // The page count in the header is compared only when the words at 24 and 92 agree and the
    // count is not zero; otherwise the size of the file alone decides.
    if (be32(24) == be32(92) && header_pages != 0 && header_pages != n_pages_) {
      error("header says " + std::to_string(header_pages) + " pages, the file has " +
            std::to_string(n_pages_));
    }
    // Indexed by page number, which starts at 1, so slot 0 stays unused.
    used_.assign(n_pages_ + 1, 0);
    mark_special_pages();
    check_freelist();

    // The schema table: type, name, tbl_name, rootpage, sql.
    struct Object {
      std::string type, name, table, sql;
      int64_t root;
    };
    std::vector<Object> objects;
    // Roots are only gathered here and walked later, once the schema tree is complete. The fourth
    // column is the root page and the fifth the SQL, which is why v[4] comes before v[3] to match
    // the member order of Object.
    Tree schema = walk_tree(1, [&](const std::string& rec) {
      std::vector<Field> v = decode_record(rec);
      if (v.size() < 5) {
        error("schema row with " + std::to_string(v.size()) + " columns");
        return;
      }
      objects.push_back(Object{v[0].text, v[1].text, v[2].text, v[4].text, v[3].integer});
    });
    if (schema.index) error("the schema table is not a table tree");
    std::map<std::string, int64_t> rows;  // table name -> row count
    std::map<std::string, int64_t> entries;
    for (const Object& o : objects) {
      if (o.root == 0) continue;  // views, triggers
      // The range is checked on the 64-bit value, since the cast below would turn 4294967297 into
      // page 1.
      if (o.root < 0 || o.root > int64_t(n_pages_)) {
        error(o.name + ": root page " + std::to_string(o.root) + " out of range");
        continue;
      }
      Tree t = walk_tree(uint32_t(o.root), nullptr);
      if (o.type == "table") {
        rows[o.name] = t.entries;
      } else if (o.type == "index") {
        if (!t.index) error(o.name + ": index root is a table tree");
        // Upper-casing a copy lets a lower-case "where" mark a partial index too. Such an index
        // gets no row in entries, which leaves it out of the count comparison.
        std::string upper = o.sql;
        for (char& c : upper) c = char(toupper(uint8_t(c)));
        if (upper.find(" WHERE ") == std::string::npos) entries[o.name] = t.entries;
      }
    }
    // A second pass, so that the comparison does not depend on whether a table or its index comes
    // first in the schema.
    for (const Object& o : objects) {
      auto e = entries.find(o.name);
      if (o.type != "index" || e == entries.end()) continue;
      auto r = rows.find(o.table);
      if (r != rows.end() && r->second != e->second) {
        error(o.name + ": " + std::to_string(e->second) + " entries for " + std::to_string(r->second) +
              " rows of " + o.table);
      }
    }
    for (uint32_t i = 1; i <= n_pages_; i++) {
      if (!used_[i]) error("page " + std::to_string(i) + " is never used");
    }
    return errors_;
  }

 private:
  // Text and blobs both land in text. NULLs and reals leave both members at their defaults.
  struct Field {
    std::string text;
    int64_t integer = 0;
  };
  struct Tree {
    bool index = false;
    int64_t entries = 0;
  };

  // The cap keeps a badly damaged file from producing an endless list.
  void error(const std::string& e) {
    if (errors_.size() < 30) errors_.push_back(e);
  }
  // Reads past the end give 0 and are reported once, so decoding can go on without a check at each
  // call.
  uint8_t byte(size_t o) {
    if (o >= f_.size()) {
      if (!past_end_) error("read past the end of the file");
      past_end_ = true;
      return 0;
    }
    return uint8_t(f_[o]);
  }
  uint32_t be16(size_t o) { return (uint32_t(byte(o)) << 8) | byte(o + 1); }
  uint32_t be32(size_t o) { return (be16(o) << 16) | be16(o + 2); }
  // Pages count from 1, so pg must not be 0; callers pass it through mark() first.
  size_t base(uint32_t pg) const { return size_t(pg - 1) * page_size_; }
  // Seven bits per byte, high bit meaning more follows; a ninth byte gives all eight bits, making
  // 8 * 7 + 8 = 64. The bytes 0x81 0x00 give 128. The offset is left after the last byte read.
  uint64_t varint(size_t& o) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) {
      uint8_t b = byte(o++);
      v = (v << 7) | (b & 0x7f);
      if (!(b & 0x80)) return v;
    }
    return (v << 8) | byte(o++);
  }
  static uint64_t varint_in(const std::string& s, size_t& o) {
    uint64_t v = 0;
    for (int i = 0; i < 9 && o < s.size(); i++) {
      uint8_t b = uint8_t(s[o++]);
      if (i == 8) return (v << 8) | b;
      v = (v << 7) | (b & 0x7f);
      if (!(b & 0x80)) return v;
    }
    return v;
  }

  // Claims a page for one owner. Callers stop following a link when this returns false, which is
  // also what ends a chain or tree that loops back on itself.
  bool mark(uint32_t pg, const char* what) {
    if (pg < 1 || pg > n_pages_) {
      error(std::string(what) + ": page number " + std::to_string(pg) + " out of range");
      return false;
    }
    if (used_[pg]) {
      error(std::string(what) + ": page " + std::to_string(pg) + " referenced twice");
      return false;
    }
    used_[pg] = 1;
    return true;
  }

  void mark_special_pages() {
    // The page that contains the pending byte: with 4096-byte pages, a pending byte at 1048576
    // would give page 257.
    uint32_t lock_page = os_pending_byte() / page_size_ + 1;
    if (lock_page <= n_pages_) used_[lock_page] = 1;
    if (be32(52) != 0) {  // pointer-map pages of an auto-vacuum file
      // One map page plus the usable_ / 5 pages it covers. With 1024 usable bytes the step is 204
      // + 1 = 205.
      uint32_t step = usable_ / 5 + 1;
      for (uint32_t p = 2; p <= n_pages_; p += step) {
        if (p == lock_page) p++;
        if (p <= n_pages_) used_[p] = 1;
      }
    }
  }

  // A trunk page holds the next trunk at 0, its leaf count at 4 and the leaf numbers from 8.
  // Trunks count as free pages along with their leaves.
  void check_freelist() {
    uint32_t trunk = be32(32);
    uint32_t count = be32(36);
    uint32_t seen = 0;
    while (trunk != 0) {
      if (!mark(trunk, "free list")) return;
      seen++;
      uint32_t n = be32(base(trunk) + 4);
      // The page has usable_ / 4 words, two of them taken by the link and the count, so 1024
      // usable bytes allow 254 leaves.
      if (n > usable_ / 4 - 2) return error("free-list trunk " + std::to_string(trunk) + " leaf count");
      for (uint32_t i = 0; i < n; i++) {
        if (!mark(be32(base(trunk) + 8 + 4 * i), "free list")) return;
        seen++;
      }
      trunk = be32(base(trunk));
    }
    if (seen != count) error("free count " + std::to_string(count) + " but " + std::to_string(seen) + " listed");
  }

  // A record is a header length that includes itself, one type code per column, then the values.
  // The bytes 03 01 0F 07 41 give the integer 7 and the text "A". On damage the columns decoded so
  // far are returned, so callers must check the count.
  std::vector<Field> decode_record(const std::string& r) {
    std::vector<Field> out;
    size_t o = 0;
    uint64_t header = varint_in(r, o);
    if (header > r.size()) {
      error("record header longer than the record");
      return out;
    }
    size_t body = size_t(header);
    while (o < header) {
      uint64_t t = varint_in(r, o);
      Field f;
      size_t len = 0;
      static const size_t kIntLen[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
      if (t <= 9) {
        len = kIntLen[t];
        if (t >= 1 && t <= 6 && body + len <= r.size()) {
          // The first byte is read as signed to carry the sign: FF 38 becomes -1, then -200.
          int64_t v = int8_t(r[body]);
          for (size_t i = 1; i < len; i++) v = (v << 8) | uint8_t(r[body + i]);
          f.integer = v;
        }
        // Types 8 and 9 are the constants 0 and 1 and take no body bytes; 0 is already the
        // default.
        if (t == 9) f.integer = 1;
      } else if (t >= 12) {
        // Even codes are blobs and odd ones text, and the halving suits both: 16 and 17 each mean
        // two bytes.
        len = size_t((t - 12) / 2);
        if (body + len <= r.size()) f.text = r.substr(body, len);
      }
      if (body + len > r.size()) {
        error("record body shorter than its header");
        return out;
      }
      body += len;
      out.push_back(std::move(f));
    }
    return out;
  }

  template <typename F>
  Tree walk_tree(uint32_t root, F on_payload) {
    // These variables are shared by the whole recursion. The -1 values mean that no page has yet
    // set the leaf depth or the tree kind.
    Tree t;
    int leaf_depth = -1;
    int kind = -1;
    bool have_key = false;
    int64_t last_key = 0;
    walk(root, true, 0, &leaf_depth, &kind, &t, &have_key, &last_key, on_payload);
    t.index = kind == 1;
    return t;
  }
  // For callers that need no contents. Payloads are still read, because that is what claims their
  // overflow pages.
  Tree walk_tree(uint32_t root, std::nullptr_t) {
    return walk_tree(root, [](const std::string&) {});
  }

  template <typename F>
  std::string payload(uint32_t pg, size_t at, uint64_t n, bool table_leaf) {
    uint32_t u = usable_;
    // The most a cell may keep on its page. With 1024 usable bytes this is 989 for a table leaf
    // and 230 for an index, and the minimum below is 103.
    uint32_t max = table_leaf ? u - 35 : (u - 12) * 64 / 255 - 23;
    uint32_t min = (u - 12) * 32 / 255 - 23;
    uint64_t local = n;
    if (n > max) {
      // Keeps enough locally for the overflow pages to be filled exactly. With 1024 usable bytes,
      // a table payload of 2000 keeps 103 + 1897 % 1020 = 980 and spills 1020, one full page. For
      // 2050 the sum is 1030, above 989, so only 103 stay.
      local = min + (n - min) % (u - 4);
      if (local > max) local = min;
    }
    // Must come before substr, which throws when its start lies past the end of the string.
    if (at + local > base(pg) + usable_) {
      error("cell payload past the usable end of page " + std::to_string(pg));
      return std::string();
    }
    std::string out = f_.substr(at, size_t(local));
    if (local < n) {
      uint32_t ov = be32(at + local);
      // Each overflow page is a four-byte link followed by data. Because mark() refuses repeats, a
      // huge claimed size cannot make this loop outrun the pages of the file.
      while (out.size() < n) {
        if (!mark(ov, "overflow chain")) return out;
        size_t take = std::min<size_t>(u - 4, size_t(n - out.size()));
        out += f_.substr(base(ov) + 4, take);
        ov = be32(base(ov));
      }
      if (ov != 0) error("overflow chain longer than its payload (page " + std::to_string(pg) + ")");
    }
    return out;
  }

  template <typename F>
  void walk(uint32_t pg, bool is_root, int depth, int* leaf_depth, int* kind, Tree* t, bool* have_key,
            int64_t* last_key, F& on_payload) {
    if (depth > 30) return error("tree deeper than 30 levels");
    if (!mark(pg, "tree")) return;
    size_t b = base(pg);
    // On page 1 the tree header follows the 100-byte file header, yet cell and free-block offsets
    // still count from the page start, hence both b and h.
    size_t h = b + (pg == 1 ? 100 : 0);
    uint8_t type = byte(h);
    // 13 and 5 are table leaf and interior pages, 10 and 2 the index ones; bit 8 marks a leaf.
    if (type != 13 && type != 5 && type != 10 && type != 2) {
      return error("page " + std::to_string(pg) + " has type " + std::to_string(type));
    }
    int this_kind = (type == 13 || type == 5) ? 0 : 1;
    if (*kind < 0) *kind = this_kind;
    if (*kind != this_kind) return error("page " + std::to_string(pg) + " of the wrong tree kind");
    bool leaf = (type & 8) != 0;
    uint32_t n = be16(h + 3);
    uint32_t top = be16(h + 5);
    // 65536 does not fit in two bytes and is stored as 0.
    if (top == 0) top = 65536;
    size_t ptrs = h + (leaf ? 8 : 12);
    size_t ptr_end = (ptrs - b) + 2 * size_t(n);
    // Also keeps the gap loop below within cover, which has usable_ elements.
    if (ptr_end > usable_ || top > usable_ || top < ptr_end) {
      return error("page " + std::to_string(pg) + ": cell pointers overlap the content");
    }
    if (n == 0 && !is_root) error("empty non-root page " + std::to_string(pg));
    // Counts the claims on each usable byte. Headers, gap, free blocks and cells must not overlap,
    // and what nobody claims must equal the fragment count.
    std::vector<uint8_t> cover(usable_, 0);
    bool overlap = false;
    auto cover_range = [&](size_t from, size_t len) {
      for (size_t i = from; i < from + len; i++) {
        if (i >= usable_) {
          error("cell past the usable end of page " + std::to_string(pg));
          overlap = true;
          return;
        }
        if (cover[i]++ && !overlap) {
          error("byte " + std::to_string(i) + " of page " + std::to_string(pg) + " used twice");
          overlap = true;
          return;
        }
      }
    };
    cover_range(0, ptr_end);
    for (size_t i = ptr_end; i < top; i++) cover[i] = 1;  // the gap
    uint32_t fb = be16(h + 1);
    int blocks = 0;
    while (fb != 0 && !overlap) {
      // A free block starts with the offset of the next block and then its own size, two bytes
      // each. Offsets must rise, which guarantees that the list ends.
      cover_range(fb, be16(b + fb + 2));
      uint32_t next = be16(b + fb);
      if ((next != 0 && next <= fb) || ++blocks > 10000) return error("free blocks out of order");
      fb = next;
    }
    for (uint32_t i = 0; i < n && !overlap; i++) {
      size_t off = be16(ptrs + 2 * i);
      if (off < top || off >= usable_) return error("cell offset out of range on page " + std::to_string(pg));
      size_t c = b + off;
      size_t o = c;
      uint32_t child = 0;
      if (!leaf) {
        child = be32(o);
        o += 4;
      }
      // Interior table cells carry only a child and a key, so they have no payload and are not
      // counted as entries.
      if (type == 5) {
        (void)varint(o);
      } else {
        uint64_t size = varint(o);
        int64_t key = 0;
        if (type == 13) key = int64_t(varint(o));
        size_t start = o;
        uint32_t u = usable_;
        // The same split as in payload(), repeated to find where the cell ends on this page. The
        // two must stay in step.
        uint32_t max = type == 13 ? u - 35 : (u - 12) * 64 / 255 - 23;
        uint32_t min = (u - 12) * 32 / 255 - 23;
        uint64_t local = size;
        if (size > max) {
          local = min + (size - min) % (u - 4);
          if (local > max) local = min;
        }
        o = start + size_t(local) + (local < size ? 4 : 0);
        std::string p = payload<F>(pg, start, size, type == 13);
        if (type == 13) {
          // Leaves are visited left to right, so the comparison also spans pages. The flag is
          // needed because row ids may be negative and the initial 0 is no real key.
          if (*have_key && key <= *last_key) error("row ids out of order on page " + std::to_string(pg));
          *have_key = true;
          *last_key = key;
        }
        on_payload(p);
      }
      // A cell occupies at least four bytes, the size of a free block's header, so a three-byte
      // cell still claims four.
      cover_range(c - b, std::max<size_t>(o - c, 4));
      if (!leaf) walk(child, false, depth + 1, leaf_depth, kind, t, have_key, last_key, on_payload);
      if (type != 5) t->entries++;
    }
    // An interior page with n cells has n + 1 children; the last one is in the page header.
    if (!leaf && !overlap) walk(be32(h + 8), false, depth + 1, leaf_depth, kind, t, have_key, last_key, on_payload);
    if (leaf) {
      if (*leaf_depth < 0) *leaf_depth = depth;
      if (*leaf_depth != depth) error("leaves at different depths (page " + std::to_string(pg) + ")");
    }
    // After an overlap the claims are incomplete, so a fragment count would mean nothing.
    if (overlap) return;
    uint32_t uncovered = 0;
    for (uint32_t i = 0; i < usable_; i++) uncovered += cover[i] == 0;
    if (uncovered != byte(h + 7)) {
      error("fragment count on page " + std::to_string(pg) + ": " + std::to_string(uncovered) + " bytes, header says " +
            std::to_string(byte(h + 7)));
    }
  }

  std::string f_;
  uint32_t page_size_ = 0;
  uint32_t usable_ = 0;
  uint32_t n_pages_ = 0;
  bool past_end_ = false;
  std::vector<uint8_t> used_;
  std::vector<std::string> errors_;
};

}  // namespace

// An unreadable file and one without problems both give an empty list; only *readable tells them
// apart, so callers must look at it.
std::vector<std::string> check_database_file(const std::string& path, bool* readable) {
  std::ifstream in(path, std::ios::binary);
  *readable = static_cast<bool>(in);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Checker(std::move(bytes)).run();
}
