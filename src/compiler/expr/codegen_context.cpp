// The shared code-generation state of a ParseContext: the program and
// its labels, registers and the temporary pools, once flags, and the
// column cache.

#include <cstring>

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/schema/schema.h"
#include "core/connection.h"
#include "vm/program.h"
#include "vm/statement.h"
#include "vm/value.h"

namespace {

// Both masks are tested against the optimisations_off field of the connection, so a set bit
// switches its optimisation off and a zero field leaves everything on.
constexpr uint16_t OPT_COLUMN_CACHE = 0x02;
constexpr uint16_t OPT_FACTOR_CONSTANTS = 0x08;

// A parse without a connection counts as having the cache on. cache_store asks this before it
// fills a slot.
bool cache_enabled(ParseContext* pc) {
  return pc->connection == nullptr || (pc->connection->optimisations_off & OPT_COLUMN_CACHE) == 0;
}

// Returns a temp-marked register of a dying cache entry to the pool.
void release_entry(ParseContext* pc, ColumnCacheEntry* p) {
  // If the pool is full the register is simply dropped: it stays counted in register_count but is
  // not handed out again through the pool.
  if (p->temp_register && pc->temp_register_count < PARSE_TEMP_POOL_SIZE) {
    pc->temp_registers[pc->temp_register_count++] = p->reg;
  }
  // A reg of 0 marks a free slot. It can't clash with a real register because reg_alloc increments
  // before it returns, so numbering starts at 1.
  p->temp_register = 0;
  p->reg = 0;
}

}  // namespace

// ---- The program ----

Statement* codegen_statement(ParseContext* pc) {
  // The program is made on first use and later calls return the same one. Creation puts OP_Init at
  // address 0, so the body starts at address 1, and statement_epilogue later patches that Init to
  // jump to the prologue.
  if (pc->program != nullptr) return pc->program;
  Statement* stmt = statement_new(pc->connection);
  if (stmt == nullptr) return nullptr;
  pc->program = stmt;
  Connection* conn = pc->connection;
  const bool in_trigger = pc->top_level != nullptr && pc->top_level != pc;
  // With factoring on, constants are collected in constant_exprs and computed once in the
  // prologue. A context that sits under a different top level codes them in place instead.
  pc->constant_factoring =
      !in_trigger && (conn == nullptr || (conn->optimisations_off & OPT_FACTOR_CONSTANTS) == 0);
  (void)program_add_op(&stmt->program, OP_Init, 0, 0, 0);
  return stmt;
}

Program* codegen_program(ParseContext* pc) {
  Statement* stmt = codegen_statement(pc);
  return stmt != nullptr ? &stmt->program : nullptr;
}

// Returns the address of the new instruction, or 1 when no program could be made. A caller that
// patches the instruction afterwards must therefore check that there is a program.
int emit(ParseContext* pc, int opcode, int p1, int p2, int p3) {
  Program* prog = codegen_program(pc);
  return prog != nullptr ? program_add_op(prog, opcode, p1, p2, p3) : 1;
}

// The kind tells who owns p4. The caller gives up an owned operand whether or not the instruction
// gets added, so it must not free it after this call.
int emit4(ParseContext* pc, int opcode, int p1, int p2, int p3, const void* p4, int kind) {
  Program* prog = codegen_program(pc);
  if (prog == nullptr) {
    // No program (out of memory): an owned operand must not leak.
    program_release_p4(pc->connection, p4, kind);
    return 1;
  }
  // For this kind the pointer itself carries the integer and must not be followed as an address.
  // The instruction is added bare and the number is then set on it.
  if (kind == ARG4_INT32) {
    const int addr = program_add_op(prog, opcode, p1, p2, p3);
    program_change_p4(prog, -1, nullptr, ARG4_INT32,
                      static_cast<int32_t>(reinterpret_cast<intptr_t>(p4)));
    return addr;
  }
  return program_add_op4(prog, opcode, p1, p2, p3, p4, kind);
}

// Without a program this returns 0, which place_label ignores because it resolves negative labels
// only.
int emit_label(ParseContext* pc) {
  Program* prog = codegen_program(pc);
  return prog != nullptr ? program_make_label(prog) : 0;
}

void place_label(ParseContext* pc, int label) {
  Program* prog = codegen_program(pc);
  if (prog != nullptr && label < 0) program_resolve_label(prog, label);
}

int current_address(ParseContext* pc) {
  Program* prog = codegen_program(pc);
  return prog != nullptr ? program_current_address(prog) : 0;
}

// Takes a fresh once number per call. The final once_count goes into the layout that
// statement_epilogue hands to program_make_ready.
int code_once(ParseContext* pc) { return emit(pc, OP_Once, pc->once_count++, 0, 0); }

// ---- Registers ----

int reg_alloc(ParseContext* pc) { return ++pc->register_count; }

// The block is contiguous: with register_count at 5 and n at 3 it returns 6 and leaves the count
// at 8.
int reg_alloc_n(ParseContext* pc, int n) {
  const int first = pc->register_count + 1;
  pc->register_count += n;
  return first;
}

int reg_get_temp(ParseContext* pc) {
  if (pc->temp_register_count == 0) return reg_alloc(pc);
  return pc->temp_registers[--pc->temp_register_count];
}

void reg_release_temp(ParseContext* pc, int reg) {
  // Register 0 means there is nothing to release. expr_code_temp reports 0 when the caller owns no
  // temporary, so callers can release without testing.
  if (reg == 0 || pc->temp_register_count >= PARSE_TEMP_POOL_SIZE) return;
  // A register that still backs a cached column is marked rather than pooled. release_entry pools
  // it when the entry dies; pooling it now would let new code overwrite a value the cache still
  // promises.
  for (ColumnCacheEntry& p : pc->column_cache) {
    if (p.reg == reg) {
      p.temp_register = 1;
      return;
    }
  }
  pc->temp_registers[pc->temp_register_count++] = reg;
}

int reg_get_temp_range(ParseContext* pc, int n) {
  // Small requests are cut from the front of the one remembered range. With first 10 and size 5, a
  // request for 3 returns 10 and leaves 13 with size 2.
  if (n > pc->range_pool_size) return reg_alloc_n(pc, n);
  const int first = pc->range_pool_first;
  pc->range_pool_first += n;
  pc->range_pool_size -= n;
  return first;
}

void reg_release_temp_range(ParseContext* pc, int first, int n) {
  // Cached columns in the range go first, since the registers may be handed out again and
  // overwritten.
  cache_remove_range(pc, first, n);
  // One range is remembered, and a released one replaces it only if it is larger.
  if (n > pc->range_pool_size) {
    pc->range_pool_size = n;
    pc->range_pool_first = first;
  }
}

// ---- Column cache ----

void cache_push(ParseContext* pc) { pc->cache_level++; }

void cache_pop(ParseContext* pc) {
  // The level drops before the scan, so entries stored inside the closed section are the ones
  // above it. Code in that section may be jumped over at run time, and then its registers would
  // not hold the columns.
  pc->cache_level--;
  for (ColumnCacheEntry& p : pc->column_cache) {
    if (p.reg != 0 && p.level > pc->cache_level) release_entry(pc, &p);
  }
}

void cache_store(ParseContext* pc, int cursor, int column, int reg) {
  if (!cache_enabled(pc)) return;
  ColumnCacheEntry* slot = nullptr;
  for (ColumnCacheEntry& p : pc->column_cache) {
    if (p.reg == 0) {
      slot = &p;
      break;
    }
  }
  if (slot == nullptr) {
    // Replace the least recently used entry.
    slot = &pc->column_cache[0];
    // Ages are stamps taken from cache_counter on each store and each hit, so the smallest age is
    // the entry unused for longest.
    for (ColumnCacheEntry& p : pc->column_cache) {
      if (p.age < slot->age) slot = &p;
    }
    release_entry(pc, slot);
  }
  slot->cursor = cursor;
  slot->column = static_cast<int16_t>(column);
  slot->reg = reg;
  // The mark starts clear because whoever supplied the register still holds it. reg_release_temp
  // sets the mark later.
  slot->temp_register = 0;
  slot->level = pc->cache_level;
  slot->age = pc->cache_counter++;
}

void cache_remove_range(ParseContext* pc, int first, int n) {
  // The end is inclusive, so an n of 0 puts last below first and nothing is dropped.
  const int last = first + n - 1;
  for (ColumnCacheEntry& p : pc->column_cache) {
    if (p.reg != 0 && p.reg >= first && p.reg <= last) release_entry(pc, &p);
  }
}

void cache_clear(ParseContext* pc) {
  for (ColumnCacheEntry& p : pc->column_cache) {
    if (p.reg != 0) release_entry(pc, &p);
  }
}

// Converting a register changes its content, so it can no longer serve as the column that was read
// into it.
void cache_affinity_change(ParseContext* pc, int first, int n) { cache_remove_range(pc, first, n); }

void expr_code_get_column_of_table(ParseContext* pc, TableDef* table, int cursor, int column,
                                   int target) {
  // A negative column means the rowid, and the integer primary key column is an alias of it, so
  // both are answered from the cursor's key. Testing for a null table here also keeps the code
  // below from dereferencing it.
  if (table == nullptr || column < 0 || column == table->ipk_column) {
    emit(pc, OP_Rowid, cursor, target);
    return;
  }
  int stored = column;
  if (!table_has_rowid(table)) {
    // Columns of a table without rowid are read from its primary-key index.
    IndexDef* pk = table->indexes;
    while (pk != nullptr && pk->kind != INDEX_KIND_PRIMARY_KEY) pk = pk->next;
    stored = -1;
    // The position within the key replaces the table's column number: with key columns 2, 0, 1,
    // table column 0 is read as field 1.
    for (int i = 0; pk != nullptr && i < pk->column_count; ++i) {
      if (pk->columns[i] == column) stored = i;
    }
  }
  const int addr = emit(pc, table_is_virtual(table) ? OP_VColumn : OP_Column, cursor, stored, target);
  const ColumnDef* col = &table->columns[column];
  if (col->default_value != nullptr && table->select == nullptr && !table_is_virtual(table)) {
    // Rows stored before the column was added read as its default.
    Connection* conn = pc->connection;
    VmValue* value = nullptr;
    const uint8_t enc = conn != nullptr && conn->text_encoding != 0 ? conn->text_encoding : ENC_UTF8;
    if (value_from_expr(conn, col->default_value, enc, col->affinity, &value) == VEXLOR_OK &&
        value != nullptr) {
      Program* prog = codegen_program(pc);
      if (prog != nullptr) {
        // The instruction takes over the value here; without a program it has no owner and is
        // freed below.
        program_change_p4(prog, addr, value, ARG4_VALUE);
      } else {
        value_free(value);
      }
    }
  }
  if (col->affinity == AFF_REAL) emit(pc, OP_RealAffinity, target);
}

// The result may be in a register other than target when the column is cached, so callers must use
// the returned number.
int expr_code_get_column(ParseContext* pc, TableDef* table, int column, int cursor, int target,
                         uint8_t p5) {
  for (ColumnCacheEntry& p : pc->column_cache) {
    if (p.reg > 0 && p.cursor == cursor && p.column == column) {
      p.age = pc->cache_counter++;
      const int reg = p.reg;
      // The caller is about to use this register, so every entry that shares it loses its temp
      // mark. Otherwise the death of an entry would pool a register still in use.
      for (ColumnCacheEntry& q : pc->column_cache) {
        if (q.reg == reg) q.temp_register = 0;
      }
      return reg;
    }
  }
  const int addr = current_address(pc);
  expr_code_get_column_of_table(pc, table, cursor, column, target);
  // A nonzero p5 marks a read made just for length or typeof. It is kept out of the cache, where
  // later code would expect the ordinary column value.
  if (p5 != 0) {
    Program* prog = codegen_program(pc);
    VmOp* read = prog != nullptr ? program_op(prog, addr) : nullptr;
    // The address was taken before coding, since other instructions may follow the read. It may
    // also hold OP_Rowid, which must not get the flag.
    if (read != nullptr && (read->opcode == OP_Column || read->opcode == OP_VColumn)) read->p5 = p5;
  } else {
    cache_store(pc, cursor, column, target);
  }
  return target;
}
