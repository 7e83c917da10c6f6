/*
 * Checks with GoogleTest how values report their kind, share storage and compare, and how tables
 * store, find, remove and order their keys. Each test builds its own values and tables, so the
 * tests don't depend on one another's order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "internal/luasv/luasv.h"

namespace ostrel::luasv {
namespace {

TEST(Value, Kinds) {
  // A hundred characters don't fit in the value itself, so longS covers the separately allocated
  // form, while a null TablePtr must become nil rather than an empty table.
  Value nil, b(true), n(2.5), i(7), s("text"), longS(std::string(100, 'x')), t(NewTable()),
      nullTable(TablePtr{});
  EXPECT_TRUE(nil.IsNil());
  EXPECT_TRUE(nullTable.IsNil());
  EXPECT_TRUE(b.IsBool() && b.AsBool());
  EXPECT_TRUE(n.IsNumber() && n.AsNumber() == 2.5);
  EXPECT_TRUE(i.IsNumber() && i.AsNumber() == 7);
  EXPECT_TRUE(s.IsString() && s.AsString() == "text");
  EXPECT_EQ(longS.AsString(), std::string(100, 'x'));
  EXPECT_TRUE(t.IsTable() && t.AsTable() && t.TableOrNull());
  // Accessors of another kind give the zero value.
  EXPECT_FALSE(s.AsBool());
  EXPECT_EQ(b.AsNumber(), 0);
  EXPECT_EQ(n.AsString(), "");
  EXPECT_FALSE(s.AsTable());
  EXPECT_EQ(s.TableOrNull(), nullptr);
  EXPECT_EQ(nil.TypeName(), "<nil>");
  EXPECT_EQ(b.TypeName(), "bool");
  EXPECT_EQ(n.TypeName(), "float64");
  EXPECT_EQ(longS.TypeName(), "string");
  EXPECT_EQ(t.TypeName(), "*luasv.Table");
}

TEST(Value, CopiesShareTablesAndKeepStrings) {
  std::string text(40, 'y');
  Value a(text);
  Value b = a;
  // b holds a reference of its own, so neither moving a away nor overwriting b below may disturb
  // the text c reads.
  Value c = std::move(a);
  EXPECT_EQ(b.AsString(), text);
  EXPECT_EQ(c.AsString(), text);
  b = Value(1);
  EXPECT_EQ(c.AsString(), text);

  auto t = NewTable();
  Value v = t;
  Value w = v;
  // AsTable gives another handle to the same table, so the entry must show through t as well.
  w.AsTable()->Set("k", 1);
  EXPECT_EQ(t->Get("k").AsNumber(), 1);
  EXPECT_EQ(v.TableOrNull(), t.get());
  // Both sides hold the same table, whose count must come out right after the old reference is
  // dropped.
  v = w;  // self-sharing assignment
  // Assignment to itself, through a reference so that clang doesn't take it for a slip.
  const Value& self = v;
  v = self;
  EXPECT_EQ(v.TableOrNull(), t.get());
}

TEST(Value, DeepEquality) {
  auto a = NewTable(), b = NewTable();
  a->Set(1, "x");
  b->Set(1, "x");
  EXPECT_EQ(Value(a), Value(b));
  b->Set(2, false);
  EXPECT_NE(Value(a), Value(b));
  // Equality never converts between kinds: 1, "1" and true all differ.
  EXPECT_NE(Value(1), Value("1"));
  EXPECT_NE(Value(true), Value(1));
  EXPECT_EQ(Value(-0.0), Value(0));
}

TEST(Table, GetSetLenKeys) {
  auto t = NewTable();
  EXPECT_EQ(t->Len(), 0u);
  EXPECT_TRUE(t->Set("records", "r"));
  // The number 1, the string "1" and true are three separate keys, so the length reaches 4.
  EXPECT_TRUE(t->Set(1, "number one"));
  EXPECT_TRUE(t->Set("1", "string one"));
  EXPECT_TRUE(t->Set(true, "boolean true"));
  EXPECT_EQ(t->Len(), 4u);
  EXPECT_EQ(t->Get("records").AsString(), "r");
  EXPECT_EQ(t->Get(std::string("records")).AsString(), "r");
  EXPECT_EQ(t->Get(std::string_view("records")).AsString(), "r");
  EXPECT_EQ(t->Get(1).AsString(), "number one");
  EXPECT_EQ(t->Get(1.0).AsString(), "number one");
  EXPECT_EQ(t->Get("1").AsString(), "string one");
  EXPECT_EQ(t->Get(true).AsString(), "boolean true");
  EXPECT_EQ(t->Get(Value(true)).AsString(), "boolean true");
  EXPECT_TRUE(t->Get(false).IsNil());
  EXPECT_TRUE(t->Get("absent").IsNil());
  EXPECT_TRUE(t->Get(Value()).IsNil());

  EXPECT_TRUE(t->Set(1, "replaced"));
  EXPECT_EQ(t->Get(1).AsString(), "replaced");
  // Storing nil removes the entry, taking the length from 4 to 3.
  EXPECT_TRUE(t->Set(1, Value()));
  EXPECT_TRUE(t->Get(1).IsNil());
  EXPECT_EQ(t->Len(), 3u);
  EXPECT_TRUE(t->Set("never there", Value()));
  EXPECT_EQ(t->Len(), 3u);

  // Not keys.
  EXPECT_FALSE(t->Set(Value(), 1));
  EXPECT_FALSE(t->Set(NAN, 1));
  EXPECT_FALSE(t->Set(NewTable(), 1));
  EXPECT_EQ(t->Len(), 3u);
}

TEST(Table, KeyOrder) {
  auto t = NewTable();
  // The keys come unsorted, so Set has to insert at the front and in the middle, not just append.
  for (Value k :
       {Value(true), Value("b"), Value(10), Value(false), Value("a"), Value(2), Value(-1.5),
        Value("ab"), Value(std::string("\xff")), Value(std::string("a\0", 2))})
    t->Set(k, 1);
  // The explicit length 2 keeps the zero byte in the string. It sorts after "a", being longer, and
  // before "ab", since 0 is less than 'b'.
  std::vector<Value> want = {
      -1.5, 2, 10, "a", std::string("a\0", 2), "ab", "b", std::string("\xff"), false, true};
  EXPECT_EQ(t->Keys(), want);
  size_t i = 0;
  for (const auto& [k, v] : *t) EXPECT_EQ(k, want[i++]);
  EXPECT_EQ(t->Entries().size(), want.size());
}

TEST(CompareKeys, Order) {
  // The comparison gives NaN a fixed place, before negative infinity and equal to itself, although
  // Set refuses it as a key.
  EXPECT_LT(CompareKeys(NAN, -INFINITY), 0);
  EXPECT_EQ(CompareKeys(NAN, NAN), 0);
  EXPECT_GT(CompareKeys(1, NAN), 0);
  EXPECT_LT(CompareKeys(1e300, ""), 0);
  EXPECT_LT(CompareKeys("zzz", false), 0);
  EXPECT_LT(CompareKeys(false, true), 0);
  EXPECT_EQ(CompareKeys(-0.0, 0), 0);
  EXPECT_LT(CompareKeys("a", "ab"), 0);
  // Strings are ordered by byte, not alphabetically: 'Z' is 90 and 'a' is 97.
  EXPECT_LT(CompareKeys("Z", "a"), 0);
  // Bytes count as unsigned: 0x80 is 128 and follows 'a', whereas as a signed char it would be
  // -128 and come first.
  EXPECT_LT(CompareKeys("a", std::string("\x80")), 0);
}

}  // namespace
}  // namespace ostrel::luasv
