// The internal functions of ANALYZE's generated code (sql/stat_accumulator.cpp);
// they are in no registry and are reached only through the P4 operand of
// the Function instructions that call them.
#pragma once

#include "core/function_registry.h"

namespace korvex {

extern const FunctionDef kStatInitFunction;  // stat_init(c, k): a new accumulator
extern const FunctionDef kStatPushFunction;  // stat_push(acc, first changed column)
extern const FunctionDef kStatGetFunction;   // stat_get(acc): "N a1 ... ak"

}  // namespace korvex
