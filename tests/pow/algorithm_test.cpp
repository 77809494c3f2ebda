/*
 * Checks that algorithm names, enum values and table rows agree. The cases run from the fixed
 * numbers, through the holder of the selected name, to the registry and the table. An unknown name
 * ends differently by route: selection falls back to Memhash, while a registry lookup gives a null
 * pointer.
 */
#include "pow/algorithm.h"

#include <gtest/gtest.h>

namespace drovik::pow {
namespace {

// The numbers are literals, so reordering the enum fails here even if the table is reordered with
// it.
TEST(Algorithm, NamesAndNumbering) {
  const struct {
    Algorithm algorithm;
    int number;
    const char* name;
  } cases[] = {{Algorithm::Memhash, 0, "memhash"},   {Algorithm::Hoohash, 1, "hoohash"},
               {Algorithm::Cryptix, 2, "cryptix"},   {Algorithm::Xelishash, 3, "xelishash"},
               {Algorithm::Capstash, 4, "capstash"}, {Algorithm::Pearl, 5, "pearl"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.number, static_cast<int>(c.algorithm));
    EXPECT_EQ(c.name, algorithm_name(c.algorithm));
  }
}

TEST(Algorithm, SelectedNameMapsExactlyOrFallsBackToMemhash) {
  const struct {
    const char* name;
    Algorithm expected;
  } cases[] = {
      {"hoohash", Algorithm::Hoohash},     {"cryptix", Algorithm::Cryptix},
      {"xelishash", Algorithm::Xelishash}, {"capstash", Algorithm::Capstash},
      {"pearl", Algorithm::Pearl},         {"Pearl", Algorithm::Memhash},
      {"PEARL", Algorithm::Memhash},       {"memhash", Algorithm::Memhash},
      {"sha256", Algorithm::Memhash},      {"", Algorithm::Memhash},
      {"pearl ", Algorithm::Memhash},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh holder, because a second set on the same one is refused.
    SelectedAlgorithmName selected;
    EXPECT_EQ(Algorithm::Memhash, selected.algorithm()) << "before it is set";
    // True means the name was stored, not that it is known: "sha256" is accepted too and then
    // selects Memhash.
    EXPECT_TRUE(selected.set(c.name));
    EXPECT_EQ(c.expected, selected.algorithm()) << '"' << c.name << '"';
  }
}

TEST(Algorithm, SelectedNameIsSetOnlyOnce) {
  SelectedAlgorithmName selected;
  EXPECT_FALSE(selected.get().has_value());
  EXPECT_TRUE(selected.set("cryptix"));
  // A refused set must leave the first name in place.
  EXPECT_FALSE(selected.set("hoohash"));
  EXPECT_EQ("cryptix", selected.get().value());
  EXPECT_EQ(Algorithm::Cryptix, selected.algorithm());
}

TEST(Algorithm, RegistryHoldsTheSixNamesExactly) {
  const AlgorithmRegistry registry = algorithm_registry();
  EXPECT_EQ(6u, registry.size());
  for (const char* name : {"memhash", "hoohash", "cryptix", "xelishash", "capstash", "pearl"}) {
    const AlgorithmDescriptor* d = lookup_algorithm(registry, name);
    // Stops the test before a null descriptor is dereferenced below.
    ASSERT_NE(nullptr, d) << name;
    EXPECT_EQ(name, d->name());
  }
  for (const char* name : {"Xelishash", "xelis", "", "memhash\n"}) {
    EXPECT_EQ(nullptr, lookup_algorithm(registry, name)) << name;
  }
}

// The table's order is the enum's, and each name selects its own row.
TEST(AlgorithmTable, RowsMatchTheEnumAndTheNames) {
  const auto table = algorithm_table();
  ASSERT_EQ(6u, table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(table[i].algorithm), i);
    EXPECT_EQ(table[i].name, algorithm_name(table[i].algorithm));
    // An unrecognised name would come back as Memhash and fail, except in Memhash's own row, where
    // the fallback gives the same answer.
    EXPECT_EQ(table[i].algorithm, algorithm_for_selected_name(table[i].name));
    EXPECT_FALSE(table[i].prefixes().empty()) << table[i].name;
  }
}

}  // namespace
}  // namespace drovik::pow
