// lalr: a small LALR(1) parser generator, run at build time.
//
//   lalr <grammar file> <token kinds list> <output .h> <output .cpp>
//
// The grammar file holds rules with C++ actions (see
// src/compiler/parse/grammar.y for the syntax).  Terminal numbers come from
// the token kinds list (the TK(NAME, number) entries below 143); the
// generator numbers the non-terminals after them.  Output: the packed
// action tables, the rule table, the fallback table, a function running a
// rule's action and one releasing a popped value.
//
// Construction: LR(0) cores with LALR(1) lookaheads computed by merging
// LR(1) states of equal core and re-propagating until nothing changes.
// Shift/reduce conflicts are settled by precedence (leftmost terminal of
// a rule with a precedence, or its [X] mark); an unresolved conflict
// fails the build.  The most common reduction of a state becomes its
// default action, except for lookaheads that may fall back or meet the
// wildcard, which keep their own entries so that the driver's fallback
// and wildcard steps only apply where the grammar has no action at all.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kMaxTerminals = 143;  // terminal codes are 0..142

[[noreturn]] void fail(const std::string& msg) {
  fprintf(stderr, "lalr: %s\n", msg.c_str());
  exit(1);
}

using Bits = std::vector<uint64_t>;

bool bits_set(Bits& b, int i) {
  uint64_t m = 1ull << (i & 63);
  if (b[i >> 6] & m) return false;
  b[i >> 6] |= m;
  return true;
}
bool bits_has(const Bits& b, int i) { return (b[i >> 6] >> (i & 63)) & 1; }
bool bits_union(Bits& a, const Bits& b) {
  bool changed = false;
  for (size_t i = 0; i < a.size(); i++) {
    uint64_t n = a[i] | b[i];
    if (n != a[i]) {
      a[i] = n;
      changed = true;
    }
  }
  return changed;
}

enum Assoc { NONE, LEFT, RIGHT, NONASSOC };

struct Symbol {
  std::string name;
  bool terminal = false;
  bool multi = false;          // A|B|C: matches any of its members
  std::vector<int> members;    // for multi
  int code = -1;               // terminal kind, or non-terminal number
  int prec = -1;
  Assoc assoc = NONE;
  std::string type;            // union member of the value
  std::string destructor;
  bool nullable = false;
  Bits first;
  int fallback = -1;
  std::vector<int> rules;      // rules with this lhs
};

struct Rule {
  int lhs;
  std::string lhs_label;
  std::vector<int> rhs;
  std::vector<std::string> labels;
  std::string code;
  int line = 0;
  int prec_sym = -1;
  int index = 0;
};

struct Grammar {
  std::vector<Symbol> syms;
  std::map<std::string, int> by_name;
  std::vector<Rule> rules;
  std::string include;
  int start = -1;
  int wildcard = -1;
  int prec_level = 0;
  int nonterminal_base = kMaxTerminals;

  int find(const std::string& n) {
    auto it = by_name.find(n);
    return it == by_name.end() ? -1 : it->second;
  }
  int intern(const std::string& n) {
    int s = find(n);
    if (s >= 0) return s;
    if (n.find('|') != std::string::npos) {
      Symbol m;
      m.name = n;
      m.terminal = true;
      m.multi = true;
      size_t p = 0;
      while (p <= n.size()) {
        size_t q = n.find('|', p);
        if (q == std::string::npos) q = n.size();
        int t = find(n.substr(p, q - p));
        if (t < 0 || !syms[t].terminal) fail("unknown terminal in " + n);
        m.members.push_back(t);
        p = q + 1;
      }
      syms.push_back(m);
    } else {
      if (isupper(static_cast<unsigned char>(n[0]))) fail("unknown terminal " + n);
      Symbol m;
      m.name = n;
      syms.push_back(m);
    }
    by_name[n] = static_cast<int>(syms.size()) - 1;
    return static_cast<int>(syms.size()) - 1;
  }
};

// ---- Reading ----

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(std::string("cannot read ") + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void read_tokens(Grammar& g, const std::string& text) {
  size_t p = 0;
  while ((p = text.find("\nTK(", p)) != std::string::npos) {
    p += 4;
    size_t comma = text.find(',', p), close = text.find(')', p);
    std::string name = text.substr(p, comma - p);
    int value = atoi(text.c_str() + comma + 1);
    (void)close;
    if (value >= kMaxTerminals) continue;
    Symbol s;
    s.name = name;
    s.terminal = true;
    s.code = value;
    g.syms.push_back(s);
    g.by_name[name] = static_cast<int>(g.syms.size()) - 1;
  }
}

struct Lexer {
  const std::string& t;
  size_t p = 0;
  int line = 1;
  explicit Lexer(const std::string& text) : t(text) {}

  void skip() {
    for (;;) {
      while (p < t.size() && isspace(static_cast<unsigned char>(t[p]))) {
        if (t[p] == '\n') line++;
        p++;
      }
      if (t.compare(p, 2, "//") == 0) {
        while (p < t.size() && t[p] != '\n') p++;
      } else if (t.compare(p, 2, "/*") == 0) {
        size_t e = t.find("*/", p + 2);
        if (e == std::string::npos) fail("unterminated comment");
        for (size_t i = p; i < e; i++) line += t[i] == '\n';
        p = e + 2;
      } else {
        return;
      }
    }
  }
  bool at_end() {
    skip();
    return p >= t.size();
  }
  // A word: identifier characters and '|', or one punctuation mark, or
  // "::=".
  std::string word() {
    skip();
    if (t.compare(p, 3, "::=") == 0) {
      p += 3;
      return "::=";
    }
    size_t s = p;
    while (p < t.size() && (isalnum(static_cast<unsigned char>(t[p])) || t[p] == '_' ||
                            t[p] == '|' || t[p] == '%'))
      p++;
    if (p == s) p++;
    return t.substr(s, p - s);
  }
  std::string peek() {
    size_t save = p;
    int save_line = line;
    std::string w = word();
    p = save;
    line = save_line;
    return w;
  }
  // A brace-balanced block; the opening brace is next.  Braces inside
  // strings, characters and comments are skipped.
  std::string block() {
    skip();
    if (p >= t.size() || t[p] != '{') fail("expected { at line " + std::to_string(line));
    int depth = 0;
    size_t s = p;
    while (p < t.size()) {
      char c = t[p];
      if (c == '"' || c == '\'') {
        p++;
        while (p < t.size() && t[p] != c) {
          if (t[p] == '\\') p++;
          p++;
        }
      } else if (t.compare(p, 2, "//") == 0) {
        while (p < t.size() && t[p] != '\n') p++;
        continue;
      } else if (t.compare(p, 2, "/*") == 0) {
        p = t.find("*/", p + 2) + 1;
      } else if (c == '\n') {
        line++;
      } else if (c == '{') {
        depth++;
      } else if (c == '}') {
        if (--depth == 0) {
          p++;
          return t.substr(s + 1, p - s - 2);
        }
      }
      p++;
    }
    fail("unterminated block");
  }
};

void expect(Lexer& lx, const std::string& w) {
  std::string got = lx.word();
  if (got != w) fail("line " + std::to_string(lx.line) + ": expected " + w + ", got " + got);
}

void read_grammar(Grammar& g, const std::string& text) {
  Lexer lx(text);
  while (!lx.at_end()) {
    int line = lx.line;
    std::string w = lx.word();
    if (w == "%include") {
      g.include += lx.block();
    } else if (w == "%fallback") {
      int target = g.find(lx.word());
      if (target < 0) fail("unknown fallback target");
      for (std::string n; (n = lx.word()) != ".";) {
        int s = g.find(n);
        if (s < 0 || !g.syms[s].terminal) fail("unknown fallback terminal " + n);
        g.syms[s].fallback = target;
      }
    } else if (w == "%wildcard") {
      g.wildcard = g.find(lx.word());
      expect(lx, ".");
    } else if (w == "%left" || w == "%right" || w == "%nonassoc") {
      Assoc a = w == "%left" ? LEFT : w == "%right" ? RIGHT : NONASSOC;
      g.prec_level++;
      for (std::string n; (n = lx.word()) != ".";) {
        int s = g.find(n);
        if (s < 0) fail("unknown precedence terminal " + n);
        g.syms[s].prec = g.prec_level;
        g.syms[s].assoc = a;
      }
    } else if (w == "%type") {
      int s = g.intern(lx.word());
      std::string b = lx.block();
      b.erase(std::remove_if(b.begin(), b.end(), [](char c) { return isspace(static_cast<unsigned char>(c)); }), b.end());
      g.syms[s].type = b;
    } else if (w == "%destructor") {
      int s = g.intern(lx.word());
      g.syms[s].destructor = lx.block();
    } else if (w == "%start") {
      g.start = g.intern(lx.word());
      expect(lx, ".");
    } else if (!w.empty() && islower(static_cast<unsigned char>(w[0]))) {
      Rule r;
      r.line = line;
      r.lhs = g.intern(w);
      if (lx.peek() == "(") {
        lx.word();
        r.lhs_label = lx.word();
        expect(lx, ")");
      }
      expect(lx, "::=");
      for (std::string n; (n = lx.word()) != ".";) {
        if (n.empty()) fail("line " + std::to_string(line) + ": unexpected end of rule");
        r.rhs.push_back(g.intern(n));
        std::string label;
        if (lx.peek() == "(") {
          lx.word();
          label = lx.word();
          expect(lx, ")");
        }
        r.labels.push_back(label);
      }
      if (lx.peek() == "[") {
        lx.word();
        r.prec_sym = g.find(lx.word());
        if (r.prec_sym < 0) fail("unknown precedence mark");
        expect(lx, "]");
      }
      if (lx.peek() == "{") r.code = lx.block();
      r.index = static_cast<int>(g.rules.size());
      g.rules.push_back(r);
      if (g.start < 0) g.start = r.lhs;
    } else {
      fail("line " + std::to_string(line) + ": unexpected " + w);
    }
  }
}

// ---- Analysis ----

int nsyms_bits(const Grammar&) { return (kMaxTerminals + 63) / 64; }

void number_and_first(Grammar& g) {
  int next = g.nonterminal_base;
  for (Symbol& s : g.syms) {
    if (!s.terminal) {
      s.code = next++;
    }
    s.first.assign(nsyms_bits(g), 0);
    if (s.terminal && !s.multi) bits_set(s.first, s.code);
    if (s.multi)
      for (int m : s.members) bits_set(s.first, g.syms[m].code);
  }
  if (next > 255) fail("too many symbols for an 8-bit symbol code");
  for (Rule& r : g.rules) {
    g.syms[r.lhs].rules.push_back(r.index);
    if (r.prec_sym < 0) {
      for (int s : r.rhs) {
        int p = g.syms[s].multi ? g.syms[s].members[0] : s;
        if (g.syms[s].terminal && g.syms[p].prec >= 0) {
          r.prec_sym = p;
          break;
        }
      }
    }
  }
  for (Symbol& s : g.syms)
    if (!s.terminal && s.rules.empty()) fail("non-terminal without rules: " + s.name);
  bool changed = true;
  while (changed) {
    changed = false;
    for (Rule& r : g.rules) {
      Symbol& l = g.syms[r.lhs];
      bool all_nullable = true;
      for (int s : r.rhs) {
        changed |= bits_union(l.first, g.syms[s].first);
        if (!g.syms[s].nullable) {
          all_nullable = false;
          break;
        }
      }
      if (all_nullable && !l.nullable) {
        l.nullable = true;
        changed = true;
      }
    }
  }
}


struct Item {
  int rule;
  int dot;
  bool operator<(const Item& o) const { return rule != o.rule ? rule < o.rule : dot < o.dot; }
  bool operator==(const Item& o) const { return rule == o.rule && dot == o.dot; }
};

struct State {
  std::vector<Item> kernel;  // sorted
  std::vector<Bits> la;      // lookaheads of the kernel items
  std::map<int, int> shifts; // terminal code -> state
  std::map<int, int> gotos;  // non-terminal symbol index -> state
};

struct Automaton {
  std::vector<State> states;
  std::map<std::vector<Item>, int> by_core;
};

// LR(1) closure of a kernel with lookahead sets.
void closure(const Grammar& g, const State& st, std::vector<Item>& items, std::vector<Bits>& la) {
  items = st.kernel;
  la = st.la;
  std::map<Item, size_t> index;
  for (size_t i = 0; i < items.size(); i++) index[items[i]] = i;
  bool changed = true;
  while (changed) {
    changed = false;
    for (size_t i = 0; i < items.size(); i++) {
      const Rule& r = g.rules[items[i].rule];
      if (items[i].dot >= static_cast<int>(r.rhs.size())) continue;
      int b = r.rhs[items[i].dot];
      if (g.syms[b].terminal) continue;
      Bits follow(nsyms_bits(g), 0);
      bool rest_nullable = true;
      for (size_t k = items[i].dot + 1; k < r.rhs.size(); k++) {
        bits_union(follow, g.syms[r.rhs[k]].first);
        if (!g.syms[r.rhs[k]].nullable) {
          rest_nullable = false;
          break;
        }
      }
      if (rest_nullable) bits_union(follow, la[i]);
      for (int ri : g.syms[b].rules) {
        Item it{ri, 0};
        auto f = index.find(it);
        if (f == index.end()) {
          index[it] = items.size();
          items.push_back(it);
          la.push_back(follow);
          changed = true;
        } else if (bits_union(la[f->second], follow)) {
          changed = true;
        }
      }
    }
  }
}

void build(const Grammar& g, Automaton& a) {
  State s0;
  for (int ri : g.syms[g.start].rules) s0.kernel.push_back(Item{ri, 0});
  std::sort(s0.kernel.begin(), s0.kernel.end());
  s0.la.assign(s0.kernel.size(), Bits(nsyms_bits(g), 0));
  for (Bits& b : s0.la) bits_set(b, 0);  // end of input
  a.states.push_back(s0);
  a.by_core[s0.kernel] = 0;
  std::vector<int> work{0};
  std::vector<bool> queued{true};
  while (!work.empty()) {
    int si = work.back();
    work.pop_back();
    queued[si] = false;
    std::vector<Item> items;
    std::vector<Bits> la;
    closure(g, a.states[si], items, la);
    // Transitions: over each terminal code and each non-terminal.
    std::map<std::pair<bool, int>, std::vector<std::pair<Item, Bits>>> next;
    for (size_t i = 0; i < items.size(); i++) {
      const Rule& r = g.rules[items[i].rule];
      if (items[i].dot >= static_cast<int>(r.rhs.size())) continue;
      int x = r.rhs[items[i].dot];
      Item adv{items[i].rule, items[i].dot + 1};
      const Symbol& xs = g.syms[x];
      if (!xs.terminal) {
        next[{false, x}].push_back({adv, la[i]});
      } else if (!xs.multi) {
        next[{true, xs.code}].push_back({adv, la[i]});
      } else {
        for (int m : xs.members) next[{true, g.syms[m].code}].push_back({adv, la[i]});
      }
    }
    for (auto& [key, list] : next) {
      std::map<Item, Bits> merged;
      for (auto& [it, bits] : list) {
        auto f = merged.find(it);
        if (f == merged.end())
          merged[it] = bits;
        else
          bits_union(f->second, bits);
      }
      std::vector<Item> core;
      std::vector<Bits> core_la;
      for (auto& [it, bits] : merged) {
        core.push_back(it);
        core_la.push_back(bits);
      }
      int target;
      auto f = a.by_core.find(core);
      if (f == a.by_core.end()) {
        State ns;
        ns.kernel = core;
        ns.la = core_la;
        target = static_cast<int>(a.states.size());
        a.states.push_back(ns);
        a.by_core[core] = target;
        work.push_back(target);
        queued.push_back(true);
      } else {
        target = f->second;
        bool changed = false;
        for (size_t i = 0; i < core.size(); i++) changed |= bits_union(a.states[target].la[i], core_la[i]);
        if (changed && !queued[target]) {
          queued[target] = true;
          work.push_back(target);
        }
      }
      if (key.first)
        a.states[si].shifts[key.second] = target;
      else
        a.states[si].gotos[key.second] = target;
    }
  }
}

// ---- Actions ----

struct Tables {
  int nstates = 0;
  int nrules = 0;
  int error_action = 0;
  int accept_action = 0;
  std::vector<std::map<int, int>> term_actions;  // explicit entries
  std::vector<int> defaults;
  std::vector<std::map<int, int>> goto_actions;  // non-terminal code -> state
};

void make_actions(const Grammar& g, const Automaton& a, Tables& t) {
  t.nstates = static_cast<int>(a.states.size());
  t.nrules = static_cast<int>(g.rules.size());
  t.error_action = t.nstates + t.nrules;
  t.accept_action = t.error_action + 1;
  t.term_actions.resize(t.nstates);
  t.defaults.assign(t.nstates, t.error_action);
  t.goto_actions.resize(t.nstates);
  int conflicts = 0;
  for (int si = 0; si < t.nstates; si++) {
    const State& st = a.states[si];
    std::vector<Item> items;
    std::vector<Bits> la;
    closure(g, st, items, la);
    std::map<int, int> act;
    for (auto& [code, target] : st.shifts) act[code] = target;
    std::map<int, int> reduce_rule;  // lookahead -> rule chosen
    for (size_t i = 0; i < items.size(); i++) {
      const Rule& r = g.rules[items[i].rule];
      if (items[i].dot != static_cast<int>(r.rhs.size())) continue;
      for (int tc = 0; tc < kMaxTerminals; tc++) {
        if (!bits_has(la[i], tc)) continue;
        auto prev = act.find(tc);
        int red = t.nstates + r.index;
        if (prev == act.end()) {
          act[tc] = red;
          continue;
        }
        if (prev->second >= t.nstates) {
          // reduce/reduce: the rule of higher precedence wins; without
          // two distinct precedences it is a conflict.
          const Rule& other = g.rules[prev->second - t.nstates];
          int op = other.prec_sym >= 0 ? g.syms[other.prec_sym].prec : -1;
          int rp = r.prec_sym >= 0 ? g.syms[r.prec_sym].prec : -1;
          if (op < 0 || rp < 0 || op == rp) {
            fprintf(stderr, "lalr: reduce/reduce conflict in state %d on %d between rules at lines %d and %d\n",
                    si, tc, other.line, r.line);
            conflicts++;
          } else if (rp > op) {
            act[tc] = red;
          }
          continue;
        }
        // shift/reduce: precedence of the lookahead against the rule.
        int tsym = -1;
        for (size_t s = 0; s < g.syms.size(); s++)
          if (g.syms[s].terminal && !g.syms[s].multi && g.syms[s].code == tc) tsym = static_cast<int>(s);
        int tp = g.syms[tsym].prec;
        int rp = r.prec_sym >= 0 ? g.syms[r.prec_sym].prec : -1;
        if (tp < 0 || rp < 0) {
          fprintf(stderr, "lalr: shift/reduce conflict in state %d on %s with the rule at line %d\n", si,
                  g.syms[tsym].name.c_str(), r.line);
          conflicts++;
          continue;
        }
        if (rp > tp || (rp == tp && g.syms[tsym].assoc == LEFT)) {
          act[tc] = red;
        } else if (rp == tp && g.syms[tsym].assoc == NONASSOC) {
          act.erase(tc);
          act[tc] = t.error_action;
        }
      }
    }
    (void)reduce_rule;
    // The start symbol's goto from state 0 accepts.
    for (auto& [sym, target] : st.gotos) {
      if (si == 0 && sym == g.start)
        t.goto_actions[si][g.syms[sym].code] = t.accept_action;
      else
        t.goto_actions[si][g.syms[sym].code] = target;
    }
    // State 0 has no item with the start symbol after the dot (there is
    // no augmented rule): reducing to the start symbol there accepts.
    if (si == 0) t.goto_actions[0][g.syms[g.start].code] = t.accept_action;
    // Default: the most common reduction.
    std::map<int, int> count;
    for (auto& [code, action] : act)
      if (action >= t.nstates && action < t.error_action) count[action]++;
    int best = t.error_action, best_n = 0;
    for (auto& [action, n] : count)
      if (n > best_n) {
        best = action;
        best_n = n;
      }
    bool has_wildcard = g.wildcard >= 0 && act.count(g.syms[g.wildcard].code) != 0;
    t.defaults[si] = best;
    for (auto& [code, action] : act) {
      bool keep = action != best || has_wildcard;
      if (!keep) {
        for (const Symbol& s : g.syms)
          if (s.terminal && !s.multi && s.code == code && s.fallback >= 0) keep = true;
      }
      if (keep) t.term_actions[si][code] = action;
    }
  }
  if (conflicts) fail(std::to_string(conflicts) + " unresolved conflicts");
}

// ---- Packing ----

struct Packed {
  std::vector<int> action;
  std::vector<int> lookahead;  // -1 free
  std::vector<int> shift_offset;
  std::vector<int> reduce_offset;
  int use_default = -32768;
};

int place(Packed& p, const std::map<int, int>& row, std::set<int>& used_offsets, bool distinct) {
  int lo = row.begin()->first;
  for (int off = -lo;; off++) {
    if (distinct && used_offsets.count(off)) continue;
    bool ok = true;
    for (auto& [k, v] : row) {
      size_t i = static_cast<size_t>(off + k);
      if (i < p.lookahead.size() && p.lookahead[i] != -1) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    for (auto& [k, v] : row) {
      size_t i = static_cast<size_t>(off + k);
      if (i >= p.lookahead.size()) {
        p.lookahead.resize(i + 1, -1);
        p.action.resize(i + 1, 0);
      }
      p.lookahead[i] = k;
      p.action[i] = v;
    }
    used_offsets.insert(off);
    return off;
  }
}

void pack(const Tables& t, Packed& p) {
  p.shift_offset.assign(t.nstates, p.use_default);
  p.reduce_offset.assign(t.nstates, 0);
  // Largest rows first pack tighter.
  std::vector<int> order(t.nstates);
  for (int i = 0; i < t.nstates; i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return t.term_actions[a].size() > t.term_actions[b].size();
  });
  // Terminal rows must have distinct offsets: an entry at slot i for
  // lookahead L then belongs to exactly one row (offset i - L), so a
  // checked lookup can never read another state's entry.  States with
  // identical rows share one placement.
  std::set<int> used;
  std::map<std::map<int, int>, int> placed;
  for (int si : order) {
    if (t.term_actions[si].empty()) continue;
    auto f = placed.find(t.term_actions[si]);
    if (f != placed.end()) {
      p.shift_offset[si] = f->second;
      continue;
    }
    int off = place(p, t.term_actions[si], used, true);
    placed[t.term_actions[si]] = off;
    p.shift_offset[si] = off;
  }
  std::set<int> unused;
  std::map<std::map<int, int>, int> placed_goto;
  for (int si = 0; si < t.nstates; si++) {
    if (t.goto_actions[si].empty()) continue;
    auto f = placed_goto.find(t.goto_actions[si]);
    if (f != placed_goto.end()) {
      p.reduce_offset[si] = f->second;
      continue;
    }
    int off = place(p, t.goto_actions[si], unused, false);
    placed_goto[t.goto_actions[si]] = off;
    p.reduce_offset[si] = off;
  }
  for (size_t i = 0; i < p.lookahead.size(); i++)
    if (p.lookahead[i] == -1) p.lookahead[i] = 255;
}

// ---- Output ----

std::string translate(const Grammar& g, const Rule& r, const std::string& code) {
  std::string out;
  size_t i = 0;
  auto ident_at = [&](size_t k) {
    size_t e = k;
    while (e < code.size() && (isalnum(static_cast<unsigned char>(code[e])) || code[e] == '_')) e++;
    return code.substr(k, e - k);
  };
  while (i < code.size()) {
    char c = code[i];
    bool boundary = i == 0 || !(isalnum(static_cast<unsigned char>(code[i - 1])) || code[i - 1] == '_' ||
                                code[i - 1] == '.' || (i >= 2 && code[i - 2] == '-' && code[i - 1] == '>'));
    if (c == '"' || c == '\'') {
      size_t e = i + 1;
      while (e < code.size() && code[e] != c) {
        if (code[e] == '\\') e++;
        e++;
      }
      out += code.substr(i, e + 1 - i);
      i = e + 1;
      continue;
    }
    if (c == '@' && i + 1 < code.size() && isalpha(static_cast<unsigned char>(code[i + 1]))) {
      std::string id = ident_at(i + 1);
      bool found = false;
      for (size_t k = 0; k < r.labels.size(); k++)
        if (r.labels[k] == id) {
          out += "rhs[" + std::to_string(k) + "].symbol";
          found = true;
        }
      if (!found) fail("line " + std::to_string(r.line) + ": @" + id + " names no symbol");
      i += 1 + id.size();
      continue;
    }
    if (boundary && (isalpha(static_cast<unsigned char>(c)) || c == '_')) {
      std::string id = ident_at(i);
      bool done = false;
      if (!r.lhs_label.empty() && id == r.lhs_label) {
        const std::string& ty = g.syms[r.lhs].type;
        if (ty.empty()) fail("line " + std::to_string(r.line) + ": " + g.syms[r.lhs].name + " has no %type");
        out += "lhs->" + ty;
        done = true;
      }
      for (size_t k = 0; k < r.labels.size() && !done; k++)
        if (r.labels[k] == id) {
          const Symbol& s = g.syms[r.rhs[k]];
          std::string ty = s.terminal ? "tok" : s.type;
          if (ty.empty()) fail("line " + std::to_string(r.line) + ": " + s.name + " has no %type");
          out += "rhs[" + std::to_string(k) + "].value." + ty;
          done = true;
        }
      if (!done) out += id;
      i += id.size();
      continue;
    }
    out += c;
    i++;
  }
  return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  size_t p = 0;
  while ((p = s.find(from, p)) != std::string::npos) {
    s.replace(p, from.size(), to);
    p += to.size();
  }
  return s;
}

template <class T>
void write_array(FILE* f, const char* type, const char* name, const std::vector<T>& v) {
  fprintf(f, "const %s %s[%zu] = {", type, name, v.size());
  for (size_t i = 0; i < v.size(); i++) fprintf(f, "%s%d,", i % 16 ? " " : "\n    ", static_cast<int>(v[i]));
  fprintf(f, "\n};\n\n");
}

void write_outputs(const Grammar& g, const Tables& t, const Packed& p, const char* grammar_path, const char* hpath,
                   const char* cpath) {
  FILE* h = fopen(hpath, "w");
  if (!h) fail(std::string("cannot write ") + hpath);
  int nshift = 0, nreduce = 0;
  for (int i = 0; i < t.nstates; i++) {
    if (p.shift_offset[i] != p.use_default) nshift = i + 1;
    if (!t.goto_actions[i].empty()) nreduce = i + 1;
  }
  fprintf(h,
          "// Generated by tools/lalr from the grammar file; do not edit.\n"
          "#pragma once\n\n#include <cstdint>\n\n"
          "struct ParseContext;\nstruct ParseStackEntry;\nunion ParseValue;\n\n"
          "inline constexpr int GRAMMAR_STATES = %d;\n"
          "inline constexpr int GRAMMAR_RULES = %d;\n"
          "inline constexpr int GRAMMAR_ERROR_ACTION = %d;\n"
          "inline constexpr int GRAMMAR_ACCEPT_ACTION = %d;\n"
          "inline constexpr int GRAMMAR_ACTION_COUNT = %zu;\n"
          "inline constexpr int GRAMMAR_SHIFT_STATES = %d;\n"
          "inline constexpr int GRAMMAR_REDUCE_STATES = %d;\n"
          "inline constexpr int GRAMMAR_USE_DEFAULT = %d;\n"
          "inline constexpr int GRAMMAR_FALLBACK_COUNT = %d;\n"
          "inline constexpr int GRAMMAR_WILDCARD = %d;\n"
          "inline constexpr int GRAMMAR_SYMBOLS = %d;\n\n"
          "extern const uint16_t grammar_action[];\n"
          "extern const uint8_t grammar_lookahead[];\n"
          "extern const int16_t grammar_shift_offset[];\n"
          "extern const int16_t grammar_reduce_offset[];\n"
          "extern const uint16_t grammar_default[];\n"
          "extern const uint8_t grammar_rule_lhs[];\n"
          "extern const uint8_t grammar_rule_length[];\n"
          "extern const uint8_t grammar_fallback[];\n"
          "extern const char* const grammar_symbol_name[];\n\n"
          "// Runs the action of `rule` over its right-hand side entries (rhs[0]\n"
          "// is the leftmost) and stores the result in *lhs.\n"
          "void grammar_reduce(ParseContext* pc, int rule, ParseStackEntry* rhs, ParseValue* lhs);\n"
          "// Releases the value of a popped entry of grammar symbol `symbol`.\n"
          "void grammar_destroy(ParseContext* pc, int symbol, ParseValue* value);\n",
          t.nstates, t.nrules, t.error_action, t.accept_action, p.action.size(), nshift, nreduce,
          p.use_default, 70, g.wildcard >= 0 ? g.syms[g.wildcard].code : -1,
          g.nonterminal_base + static_cast<int>(std::count_if(g.syms.begin(), g.syms.end(),
                                                              [](const Symbol& s) { return !s.terminal; })));
  fclose(h);

  FILE* f = fopen(cpath, "w");
  if (!f) fail(std::string("cannot write ") + cpath);
  fprintf(f, "// Generated by tools/lalr from the grammar file; do not edit.\n");
  fprintf(f, "%s\n", g.include.c_str());
  std::vector<int> shift(p.shift_offset.begin(), p.shift_offset.begin() + nshift);
  std::vector<int> reduce(p.reduce_offset.begin(), p.reduce_offset.begin() + nreduce);
  write_array(f, "uint16_t", "grammar_action", p.action);
  write_array(f, "uint8_t", "grammar_lookahead", p.lookahead);
  write_array(f, "int16_t", "grammar_shift_offset", shift.empty() ? std::vector<int>{0} : shift);
  write_array(f, "int16_t", "grammar_reduce_offset", reduce.empty() ? std::vector<int>{0} : reduce);
  write_array(f, "uint16_t", "grammar_default", t.defaults);
  std::vector<int> lhs, len;
  for (const Rule& r : g.rules) {
    lhs.push_back(g.syms[r.lhs].code);
    len.push_back(static_cast<int>(r.rhs.size()));
  }
  write_array(f, "uint8_t", "grammar_rule_lhs", lhs);
  write_array(f, "uint8_t", "grammar_rule_length", len);
  std::vector<int> fb(70, 0);
  for (const Symbol& s : g.syms)
    if (s.terminal && !s.multi && s.fallback >= 0 && s.code < 70) fb[s.code] = g.syms[s.fallback].code;
  write_array(f, "uint8_t", "grammar_fallback", fb);
  std::vector<std::string> names(256);
  for (const Symbol& s : g.syms)
    if (!s.multi) names[s.code] = s.name;
  int nsym = 0;
  for (int i = 0; i < 256; i++)
    if (!names[i].empty()) nsym = i + 1;
  fprintf(f, "const char* const grammar_symbol_name[%d] = {", nsym);
  for (int i = 0; i < nsym; i++) fprintf(f, "%s\"%s\",", i % 8 ? " " : "\n    ", names[i].c_str());
  fprintf(f, "\n};\n\n");

  fprintf(f, "void grammar_reduce(ParseContext* pc, int rule, ParseStackEntry* rhs, ParseValue* lhs) {\n");
  fprintf(f, "  (void)pc;\n  (void)rhs;\n  (void)lhs;\n  switch (rule) {\n");
  for (const Rule& r : g.rules) {
    fprintf(f, "    case %d: {  // line %d: %s ::=", r.index, r.line, g.syms[r.lhs].name.c_str());
    for (int s : r.rhs) fprintf(f, " %s", g.syms[s].name.c_str());
    fprintf(f, "\n");
    if (!r.code.empty()) {
      fprintf(f, "#line %d \"%s\"\n      %s\n", r.line, grammar_path, translate(g, r, r.code).c_str());
    }
    // Values on the right-hand side that the action does not name are
    // released here, so an action never leaks an operand it ignores.
    for (size_t k = 0; k < r.rhs.size(); k++) {
      const Symbol& s = g.syms[r.rhs[k]];
      if (r.labels[k].empty() && !s.destructor.empty()) {
        fprintf(f, "      grammar_destroy(pc, %d, &rhs[%zu].value);\n", s.code, k);
      }
    }
    fprintf(f, "      break;\n    }\n");
  }
  fprintf(f, "    default:\n      break;\n  }\n}\n\n");
  fprintf(f, "void grammar_destroy(ParseContext* pc, int symbol, ParseValue* value) {\n");
  fprintf(f, "  (void)pc;\n  (void)value;\n  switch (symbol) {\n");
  for (const Symbol& s : g.syms) {
    if (s.destructor.empty()) continue;
    fprintf(f, "    case %d: {  // %s\n      %s\n      break;\n    }\n", s.code, s.name.c_str(),
            replace_all(s.destructor, "$$", "(value->" + s.type + ")").c_str());
  }
  fprintf(f, "    default:\n      break;\n  }\n}\n");
  fclose(f);
  fprintf(stderr, "lalr: %d rules, %d states, %zu action entries\n", t.nrules, t.nstates, p.action.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) fail("usage: lalr grammar.y token_kinds.def out.h out.cpp");
  Grammar g;
  read_tokens(g, read_file(argv[2]));
  read_grammar(g, read_file(argv[1]));
  if (g.start < 0) fail("empty grammar");
  number_and_first(g);
  Automaton a;
  build(g, a);
  Tables t;
  make_actions(g, a, t);
  Packed p;
  pack(t, p);
  for (int v : p.action)
    if (v > 65535) fail("action number too large");
  for (int v : p.shift_offset)
    if (v != p.use_default && (v < -32767 || v > 32767)) fail("offset too large");
  write_outputs(g, t, p, argv[1], argv[3], argv[4]);
  return 0;
}
