#include "service/base/symbol_names.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vq {
namespace {

// Local to this file: only the full symbol table has it, not the dynamic one.
[[gnu::noinline]] int local_function(int value) { return value * 3 + 1; }

// Its mangled name runs to over 600 characters, longer than a piece the names are read in.
#define LONG_NAMESPACE \
    a_namespace_of_some_length_the_first::        \
    a_namespace_of_some_length_the_second::       \
    a_namespace_of_some_length_the_third::        \
    a_namespace_of_some_length_the_fourth::       \
    a_namespace_of_some_length_the_fifth::        \
    a_namespace_of_some_length_the_sixth::        \
    a_namespace_of_some_length_the_seventh::      \
    a_namespace_of_some_length_the_eighth::       \
    a_namespace_of_some_length_the_ninth::        \
    a_namespace_of_some_length_the_tenth::        \
    a_namespace_of_some_length_the_eleventh::     \
    a_namespace_of_some_length_the_twelfth::      \
    a_namespace_of_some_length_the_thirteenth::   \
    a_namespace_of_some_length_the_fourteenth::   \
    a_namespace_of_some_length_the_fifteenth
namespace LONG_NAMESPACE {
[[gnu::noinline]] int long_named_function(int value) { return value + 2; }
}  // namespace LONG_NAMESPACE

constexpr const char* long_name =
    "vq::(anonymous namespace)::a_namespace_of_some_length_the_first"
    "::a_namespace_of_some_length_the_second::a_namespace_of_some_length_the_third"
    "::a_namespace_of_some_length_the_fourth::a_namespace_of_some_length_the_fifth"
    "::a_namespace_of_some_length_the_sixth::a_namespace_of_some_length_the_seventh"
    "::a_namespace_of_some_length_the_eighth::a_namespace_of_some_length_the_ninth"
    "::a_namespace_of_some_length_the_tenth::a_namespace_of_some_length_the_eleventh"
    "::a_namespace_of_some_length_the_twelfth::a_namespace_of_some_length_the_thirteenth"
    "::a_namespace_of_some_length_the_fourteenth::a_namespace_of_some_length_the_fifteenth"
    "::long_named_function(int)";

}  // namespace
}  // namespace vq

// Two functions of sizes set here, whatever the compiler does: "velna_sized_function" of 16 bytes, then
// 16 bytes that belong to no function, then "velna_next_function". They are never called: their bytes are
// zeros, not code.
asm(R"(
    .pushsection .text
    .p2align 4
    .type velna_sized_function, %function
velna_sized_function:
    .skip 16
    .size velna_sized_function, 16
    .skip 16
    .type velna_next_function, %function
velna_next_function:
    .skip 16
    .size velna_next_function, 16
    .popsection
)");
extern "C" const char velna_sized_function[];
extern "C" const char velna_next_function[];

namespace vq {
namespace {

// A function holds the addresses from its start up to its size, and no further: the first byte past its
// end is another function's, or none's.
TEST(SymbolNames, AFunctionEndsAtItsSize) {
    const std::vector<const void*> addresses{velna_sized_function, velna_sized_function + 15,
                                             velna_sized_function + 16, velna_sized_function + 31,
                                             velna_next_function};
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(velna_next_function) -
                  reinterpret_cast<std::uintptr_t>(velna_sized_function),
              32u);
    const std::vector<CodeName> names = name_code_addresses(addresses);
    ASSERT_EQ(names.size(), addresses.size());
    EXPECT_EQ(names[0].function, "velna_sized_function");
    EXPECT_EQ(names[1].function, "velna_sized_function");
    EXPECT_NE(names[2].function, "velna_sized_function");
    EXPECT_NE(names[3].function, "velna_sized_function");
    EXPECT_EQ(names[4].function, "velna_next_function");
}

TEST(SymbolNames, NamesTheFunctionThatHoldsEachAddress) {
    const auto* local = reinterpret_cast<const char*>(&local_function);
    const auto* long_named = reinterpret_cast<const char*>(&LONG_NAMESPACE::long_named_function);
    const int on_the_stack = 0;
    const std::vector<const void*> addresses{local, local + 1, long_named, reinterpret_cast<const void*>(&::getpid),
                                             &on_the_stack, nullptr};
    const std::vector<CodeName> names = name_code_addresses(addresses);
    ASSERT_EQ(names.size(), addresses.size());
    EXPECT_EQ(names[0].function, "vq::(anonymous namespace)::local_function(int)");
    EXPECT_EQ(names[0].object, "test_base");
    // Within the function, not only at its start.
    EXPECT_EQ(names[1].function, names[0].function);
    EXPECT_EQ(names[2].function, long_name);
    // From the dynamic symbols of a library stripped of its full table.
    EXPECT_TRUE(names[3].function.ends_with("getpid")) << names[3].function;
    EXPECT_EQ(names[3].object, "libc.so.6");
    // Outside every program and library.
    for (const std::size_t outside : {std::size_t{4}, std::size_t{5}}) {
        EXPECT_EQ(names[outside].function, "");
        EXPECT_EQ(names[outside].object, "");
    }
    EXPECT_EQ(local_function(1) + LONG_NAMESPACE::long_named_function(1), 4 + 3);
}

}  // namespace
}  // namespace vq
