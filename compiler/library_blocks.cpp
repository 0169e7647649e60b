/*
 * Builds the library's function blocks as ready-made FUNCTION_BLOCK declarations and finds them by
 * name. The first lookup fills one table from short member lists; later lookups read that same
 * table, which does not change again. Callers get a pointer to a declaration the table still owns,
 * so they must not free it.
 */
#include "compiler/library_blocks.h"

#include <map>
#include <memory>
#include <vector>

namespace plcc {

namespace {

struct Member {
  Section section;
  const char* name;
  Elementary type;
};

// Turns a flat member list into a Pou. A new VarBlock starts whenever the section differs from the
// one before, so TON's five members become three blocks: IN and PT, then Q and ET, then STATE.
std::unique_ptr<Pou> block(const std::string& name, const std::vector<Member>& members) {
  auto p = std::make_unique<Pou>();
  p->kind = PouKind::function_block;
  p->name = name;
  p->in_library = true;
  for (const Member& m : members) {
    if (p->blocks.empty() || p->blocks.back().section != m.section) {
      p->blocks.emplace_back();
      p->blocks.back().section = m.section;
    }
    auto v = std::make_unique<VarDecl>();
    v->name = m.name;
    v->type_name.name = info(m.type).name;
    v->section = m.section;
    v->type = Type::of(m.type);
    // The Pou is on the heap, so this pointer still holds after the unique_ptr is moved into the
    // table.
    v->owner = p.get();
    // Taken before the move below: the block's vars own the declaration, `variables` only points
    // at it.
    p->variables.push_back(v.get());
    p->blocks.back().vars.push_back(std::move(v));
  }
  return p;
}

using Blocks = std::map<std::string, std::unique_ptr<Pou>>;

Blocks make_blocks() {
  constexpr Section in = Section::input, out = Section::output, var = Section::var;
  using E = Elementary;
  Blocks b;
  for (const char* timer : {"TON", "TOF", "TP"}) {
    b[timer] = block(timer, {{in, "IN", E::BOOL}, {in, "PT", E::TIME}, {out, "Q", E::BOOL},
                             {out, "ET", E::TIME}, {var, "STATE", E::USINT}});
  }
  const std::pair<const char*, E> counters[] = {
      {"", E::INT}, {"_DINT", E::DINT}, {"_LINT", E::LINT}, {"_UDINT", E::UDINT}, {"_ULINT", E::ULINT}};
  // The suffix names the block while `t` types PV and CV together: _DINT gives CTU_DINT, CTD_DINT
  // and CTUD_DINT, all counting in DINT.
  for (const auto& [suffix, t] : counters) {
    std::string s = suffix;
    b["CTU" + s] = block("CTU" + s, {{in, "CU", E::BOOL}, {in, "R", E::BOOL}, {in, "PV", t},
                                     {out, "Q", E::BOOL}, {out, "CV", t}, {var, "CU_PREV", E::BOOL}});
    b["CTD" + s] = block("CTD" + s, {{in, "CD", E::BOOL}, {in, "LD", E::BOOL}, {in, "PV", t},
                                     {out, "Q", E::BOOL}, {out, "CV", t}, {var, "CD_PREV", E::BOOL}});
    b["CTUD" + s] = block("CTUD" + s, {{in, "CU", E::BOOL}, {in, "CD", E::BOOL}, {in, "R", E::BOOL},
                                       {in, "LD", E::BOOL}, {in, "PV", t}, {out, "QU", E::BOOL},
                                       {out, "QD", E::BOOL}, {out, "CV", t}, {var, "CU_PREV", E::BOOL},
                                       {var, "CD_PREV", E::BOOL}});
  }
  for (const char* edge : {"R_TRIG", "F_TRIG"}) {
    b[edge] = block(edge, {{in, "CLK", E::BOOL}, {out, "Q", E::BOOL}, {var, "M", E::BOOL}});
  }
  b["SR"] = block("SR", {{in, "S1", E::BOOL}, {in, "R", E::BOOL}, {out, "Q1", E::BOOL}});
  b["RS"] = block("RS", {{in, "S", E::BOOL}, {in, "R1", E::BOOL}, {out, "Q1", E::BOOL}});
  return b;
}

}  // namespace

const Pou* library_block(const std::string& upper_name) {
  static const Blocks kBlocks = make_blocks();
  auto it = kBlocks.find(upper_name);
  return it == kBlocks.end() ? nullptr : it->second.get();
}

}  // namespace plcc
