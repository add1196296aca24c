// Trigger steps collected by the grammar.  The trees are kept as the
// grammar built them; copies for the schema are the trigger compiler's.

#include "compiler/parse/trigger_step.h"

#include "compiler/parse/parse_context.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/mem.h"

namespace {

// Allocates trigger steps, fills them with the trees the parser hands over, and frees whole chains
// of them. The four constructors share one allocator and then store their operands, so a tree
// belongs to the step on success and is released at once on failure. Steps start zeroed, which
// leaves operands a statement kind does not use null for the chain release at the end.
TriggerStep* new_step(ParseContext* pc, int op, Token target, int conflict) {
  Connection* conn = pc->connection;
  TriggerStep* step = static_cast<TriggerStep*>(conn_alloc_zero(conn, sizeof(TriggerStep)));
  if (step == nullptr) return nullptr;
  step->op = static_cast<uint8_t>(op);
  step->conflict = static_cast<uint8_t>(conflict);
  if (target.text != nullptr) {
    step->target = token_to_name(conn, target);
    if (step->target == nullptr) {
      // No tree has been attached yet, so only the step itself is released here; the calling
      // constructor still holds its operands and frees them.
      conn_free(conn, step);
      return nullptr;
    }
  }
  // A new step is a chain of one, so it is its own last step.
  step->last = step;
  return step;
}

}  // namespace

TriggerStep* trigger_update_step(ParseContext* pc, Token target, ExprItems* set, ExprNode* where,
                                 int conflict) {
  TriggerStep* step = new_step(pc, TK_UPDATE, target, conflict);
  if (step == nullptr) {
    items_free(pc->connection, set);
    expr_free(pc->connection, where);
    return nullptr;
  }
  step->expr_list = set;
  step->where = where;
  return step;
}

TriggerStep* trigger_insert_step(ParseContext* pc, Token target, NameList* columns,
                                 SelectNode* select, int conflict) {
  TriggerStep* step = new_step(pc, TK_INSERT, target, conflict);
  if (step == nullptr) {
    names_free(pc->connection, columns);
    select_free(pc->connection, select);
    return nullptr;
  }
  step->columns = columns;
  step->select = select;
  return step;
}

TriggerStep* trigger_delete_step(ParseContext* pc, Token target, ExprNode* where) {
  // DELETE takes no conflict argument, so the default action 10 is stored.
  TriggerStep* step = new_step(pc, TK_DELETE, target, 10);
  if (step == nullptr) {
    expr_free(pc->connection, where);
    return nullptr;
  }
  step->where = where;
  return step;
}

TriggerStep* trigger_select_step(ParseContext* pc, SelectNode* select) {
  // The null token text makes new_step leave `target` null, so a null result here can only mean
  // the step allocation failed.
  TriggerStep* step = new_step(pc, TK_SELECT, Token{nullptr, 0}, 10);
  if (step == nullptr) {
    select_free(pc->connection, select);
    return nullptr;
  }
  step->select = select;
  return step;
}

// Accepts null as an empty chain. Every field is released whatever the step's kind, so the free
// functions are called with null for unused operands. The borrowed `trigger` is left alone.
void trigger_steps_free(Connection* conn, TriggerStep* step) {
  while (step != nullptr) {
    // The link is read first because the step is gone by the end of the pass.
    TriggerStep* next = step->next;
    conn_free(conn, step->target);
    select_free(conn, step->select);
    expr_free(conn, step->where);
    items_free(conn, step->expr_list);
    names_free(conn, step->columns);
    conn_free(conn, step);
    step = next;
  }
}
