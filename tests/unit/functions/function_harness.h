// Calls built-in SQL functions directly, the way the Function, AggStep and
// AggFinal instructions do, on a real connection: the definition is found
// through the registry, arguments are Values, and the result (or error)
// is described as text for table-driven tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/format.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/function_registry.h"
#include "tests/support/fault_alloc.h"
#include "tests/support/test_platform.h"
#include "vm/function_context.h"
#include "vm/value.h"

namespace korvex::ftest {

struct Arg {
  enum Kind { Int, Real, Text, Blob, Null, ZeroBlob } kind;
  int64_t i = 0;
  double r = 0;
  std::string bytes;
};
inline Arg I(int64_t v) { return Arg{Arg::Int, v, 0, {}}; }
inline Arg R(double v) { return Arg{Arg::Real, 0, v, {}}; }
inline Arg T(std::string s) { return Arg{Arg::Text, 0, 0, std::move(s)}; }
inline Arg B(std::string s) { return Arg{Arg::Blob, 0, 0, std::move(s)}; }
inline Arg N() { return Arg{Arg::Null, 0, 0, {}}; }
inline Arg Z(int64_t n) { return Arg{Arg::ZeroBlob, n, 0, {}}; }

inline std::string hexOf(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    out += digits[ch >> 4];
    out += digits[ch & 15];
  }
  return out;
}

// "null", "int 3", "real 2.5", "text 'abc'", "blob X'0102'",
// "zeroblob 5", or "error <code> <message>" when the call reported one.
inline std::string describe(Value* v, int errorCode) {
  if (errorCode) {
    const char* text = v->textValue(ENC_UTF8);
    return "error " + std::to_string(errorCode) + " " + (text ? text : "");
  }
  switch (v->datatypeOf()) {
    case DATATYPE_NULL:
      return "null";
    case DATATYPE_INTEGER:
      return "int " + std::to_string(v->intValue());
    case DATATYPE_FLOAT: {
      // The formatter prints -0.0 as 0.0; callers (Tcl among them) see it.
      if (v->realValue() == 0.0 && std::signbit(v->realValue())) return "real -0.0";
      char* z = formatNew("%!.15g", v->realValue());
      std::string s = "real " + std::string(z ? z : "?");
      memFree(z);
      return s;
    }
    case DATATYPE_TEXT:
      return "text '" + std::string(v->z, size_t(v->n)) + "'";
    default:
      if (v->flags & VAL_ZEROTAIL) {
        return "zeroblob " + std::to_string(v->u.zeroCount) + (v->n ? "+" : "");
      }
      return "blob X'" + hexOf(std::string(v->z ? v->z : "", size_t(v->n))) + "'";
  }
}

class FunctionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = ::testing::TempDir() + "korvex-functions-" + std::to_string(korvex::testing::currentProcessId());
    std::filesystem::create_directories(dir);
    path_ = dir + "/f.db";
    std::remove(path_.c_str());
    ASSERT_EQ(openConnection(path_.c_str(), OpenReadWrite | OpenCreate, nullptr, &c), KORVEX_OK);
  }
  void TearDown() override {
    EXPECT_EQ(closeConnection(c), KORVEX_OK);
    std::remove(path_.c_str());
  }

  FunctionDef* find(const std::string& name, int argc) {
    return findFunction(c, name.c_str(), int(name.size()), argc, ENC_UTF8, false);
  }

  void fill(std::vector<Value>& values, const std::vector<Arg>& args) {
    values.resize(args.size());
    for (size_t k = 0; k < args.size(); ++k) {
      Value& v = values[k];
      v.init(c);
      const Arg& a = args[k];
      switch (a.kind) {
        case Arg::Int:
          v.setInt64(a.i);
          break;
        case Arg::Real:
          v.setReal(a.r);
          break;
        case Arg::Text:
          v.setText(a.bytes.data(), int64_t(a.bytes.size()), ENC_UTF8, VALUE_TRANSIENT);
          break;
        case Arg::Blob:
          v.setText(a.bytes.data(), int64_t(a.bytes.size()), 0, VALUE_TRANSIENT);
          break;
        case Arg::ZeroBlob:
          v.setZeroBlob(int32_t(a.i));
          break;
        case Arg::Null:
          break;
      }
    }
  }

  static FunctionContext contextFor(Value* out, FunctionDef* def, Value* accumulator) {
    FunctionContext ctx;
    ctx.output = out;
    ctx.function = def;
    ctx.accumulator = accumulator;
    ctx.program = nullptr;
    ctx.instruction = -1;
    ctx.errorCode = 0;
    ctx.skipFlag = 0;
    ctx.errorOrAux = 0;
    return ctx;
  }

  // A scalar call; "no such function" when the lookup finds none (wrong
  // number of arguments included).
  std::string call(const std::string& name, const std::vector<Arg>& args) {
    FunctionDef* def = find(name, int(args.size()));
    if (!def || !def->scalar) return "no such function";
    std::vector<Value> values;
    fill(values, args);
    std::vector<Value*> argv;
    for (Value& v : values) argv.push_back(&v);
    Value out;
    out.init(c);
    FunctionContext ctx = contextFor(&out, def, nullptr);
    if (faultAt) korvex::testing::armAllocationFault(faultAt, false);
    def->scalar(&ctx, int(argv.size()), argv.data());
    faultHit = faultAt && korvex::testing::allocationFaultsHit() > 0;
    if (faultAt) korvex::testing::disarmAllocationFault();
    // A failed copy into the output marks the connection; the machine
    // then fails the statement with out of memory.
    int code = ctx.errorOrAux ? ctx.errorCode : 0;
    if (!code && c->mallocFailed) {
      code = KORVEX_NOMEM;
      out.setNull();
    }
    std::string result = describe(&out, code);
    out.releaseFull();
    for (Value& v : values) v.releaseFull();
    return result;
  }

  // An aggregate over rows (each row its argument list); the skip flag of
  // every step goes to *skips when given.
  std::string aggregate(const std::string& name, const std::vector<std::vector<Arg>>& rows,
                        int argc = 1, std::vector<int>* skips = nullptr) {
    FunctionDef* def = find(name, argc);
    if (!def || !def->step) return "no such function";
    remaining_ = faultAt;
    faultHit = false;
    Value accumulator;
    accumulator.init(c);
    std::string stepError;
    for (const auto& row : rows) {
      std::vector<Value> values;
      fill(values, row);
      std::vector<Value*> argv;
      for (Value& v : values) argv.push_back(&v);
      Value out;
      out.init(c);
      FunctionContext ctx = contextFor(&out, def, &accumulator);
      armRemaining();
      def->step(&ctx, int(argv.size()), argv.data());
      disarmCounting();
      if (skips) skips->push_back(ctx.skipFlag);
      if (ctx.errorOrAux && ctx.errorCode && stepError.empty()) {
        stepError = describe(&out, ctx.errorCode);
      }
      out.releaseFull();
      for (Value& v : values) v.releaseFull();
    }
    armRemaining();
    int rc = accumulator.finalizeAggregate(def);
    disarmCounting();
    if (!rc && c->mallocFailed) rc = KORVEX_NOMEM;
    std::string result = stepError.empty() ? describe(&accumulator, rc) : stepError;
    accumulator.releaseFull();
    return result;
  }

  Connection* c = nullptr;
  std::string path_;
  // When set, the faultAt-th allocation made by the function itself fails
  // (faultHit then says whether one did).
  int faultAt = 0;
  bool faultHit = false;

 private:
  // Across the calls of one aggregate, only the function's own
  // allocations count toward faultAt.
  int64_t remaining_ = 0;
  void armRemaining() {
    if (remaining_ > 0) korvex::testing::armAllocationFault(int(remaining_), false);
  }
  void disarmCounting() {
    if (remaining_ <= 0) return;
    if (korvex::testing::allocationFaultsHit() > 0) faultHit = true;
    remaining_ = faultHit ? 0 : remaining_ - korvex::testing::allocationsSinceArm();
    korvex::testing::disarmAllocationFault();
  }

 protected:
};

struct CallCase {
  std::string name;
  std::vector<Arg> args;
  std::string expected;
};

inline std::string argsText(const std::vector<Arg>& args) {
  std::string s;
  for (const Arg& a : args) {
    switch (a.kind) {
      case Arg::Int: s += std::to_string(a.i); break;
      case Arg::Real: s += std::to_string(a.r); break;
      case Arg::Text: s += "'" + a.bytes + "'"; break;
      case Arg::Blob: s += "X'" + hexOf(a.bytes) + "'"; break;
      case Arg::Null: s += "NULL"; break;
      case Arg::ZeroBlob: s += "zeroblob(" + std::to_string(a.i) + ")"; break;
    }
    s += ", ";
  }
  return s;
}

}  // namespace korvex::ftest
