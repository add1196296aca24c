// Test fixture for the parser: a bare connection (no database), a
// parse helper that collects the observed trees, and memory accounting.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/parse/tree_print.h"
#include "core/connection.h"
#include "core/lib.h"
#include "core/mem.h"
#include "os/vfs.h"
#include "vm/statement.h"

struct ParseOutcome {
  int errors = 0;
  int rc = 0;
  std::string message;
  std::vector<std::string> trees;
  std::string tail;
};

class ParseTest : public testing::Test {
 protected:
  // A real in-memory connection, so that the statement compilers that
  // run at the end of each statement find main and temp.  Memory is
  // counted from before the open to after the close: whatever a parse
  // leaves behind shows as a difference.
  void SetUp() override {
    (void)lib_initialize();
    int64_t highest;
    (void)status_read(STATUS_MEMORY_USED, &memory_before_, &highest, false);
    ASSERT_EQ(conn_open(":memory:", &conn_, OPEN_READWRITE | OPEN_CREATE, nullptr), VEXLOR_OK);
    // Without the small-object pool every node is a heap request, so the
    // fault-injection tests see (and can fail) each one.
    ASSERT_EQ(conn_config(conn_, 1001, static_cast<void*>(nullptr), 0, 0), VEXLOR_OK);
  }
  void TearDown() override {
    EXPECT_EQ(conn_close(conn_), VEXLOR_OK);
    int64_t now, highest;
    (void)status_read(STATUS_MEMORY_USED, &now, &highest, false);
    EXPECT_EQ(now, memory_before_) << "parse trees leaked";
  }

  static void collect(void* arg, const char* text) {
    static_cast<std::vector<std::string>*>(arg)->push_back(text);
  }

  // Parses the text with an observer collecting the printed trees (and
  // handing each SELECT to `on_select`, when given).
  ParseOutcome parse(const std::string& sql, int nested = 0, bool observe = true,
                     void (*on_select)(void*, const SelectNode*) = nullptr, void* select_arg = nullptr) {
    ParseContext pc{};
    pc.connection = conn_;
    pc.nested = static_cast<uint8_t>(nested);
    ParseOutcome out;
    ParseObserver observer{collect, nullptr, &out.trees};
    if (on_select != nullptr) {
      observer.xStatement = nullptr;
      observer.xSelect = on_select;
      observer.arg = select_arg;
    }
    if (observe) pc.observer = &observer;
    char* message = nullptr;
    out.errors = run_parser(&pc, sql.c_str(), &message);
    // Only the trees matter here: a program a statement compiler built is
    // dropped.
    statement_free(pc.program);
    out.rc = pc.rc;
    if (message != nullptr) out.message = message;
    conn_free(conn_, message);
    out.tail = pc.tail != nullptr ? pc.tail : "";
    conn_->out_of_memory = 0;
    return out;
  }

  // The printed tree of the one result column of SELECT <expr>.
  std::string expr_tree(const std::string& expr) {
    ParseOutcome out = parse("SELECT " + expr);
    if (out.trees.size() != 1) return "no tree: " + out.message;
    const std::string& t = out.trees[0];
    const std::string head = "(SELECT (SELECT [";
    const std::string foot = "]))";
    if (t.compare(0, head.size(), head) != 0 || t.size() < head.size() + foot.size()) return t;
    return t.substr(head.size(), t.size() - head.size() - foot.size());
  }

  Connection* conn_ = nullptr;
  int64_t memory_before_ = 0;
};
