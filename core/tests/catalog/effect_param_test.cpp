/*
 * Checks that select options resolve either to a fixed list, returned unchanged, or to whatever a
 * resolver callback returns. A callback's error is passed through as the error text.
 */
#include <gtest/gtest.h>

#include "catalog/effect_param.h"

namespace plugin::catalog {
namespace {

TEST(EffectParam, SelectOptionsResolveToTheFixedListOrTheResolversAnswer) {
  const std::vector<SelectOption> fixed{{"One", 1.0}, {"Two", 2.0}};
  EXPECT_EQ(resolve_select_options(SelectOptions{fixed}), fixed);

  // The resolver runs when options are resolved, and its list is returned as is.
  const SelectOptions resolved{SelectOptionResolver([] {
    return std::expected<std::vector<SelectOption>, std::string>(std::vector<SelectOption>{{"Display 1", 0.0}});
  })};
  EXPECT_EQ(resolve_select_options(resolved), (std::vector<SelectOption>{{"Display 1", 0.0}}));

  const SelectOptions failing{SelectOptionResolver([] {
    return std::expected<std::vector<SelectOption>, std::string>(std::unexpected("capture unavailable"));
  })};
  EXPECT_EQ(resolve_select_options(failing).error(), "capture unavailable");

  // An empty resolver is an error, not a crash.
  EXPECT_FALSE(resolve_select_options(SelectOptions{SelectOptionResolver{}}).has_value());
}

}  // namespace
}  // namespace plugin::catalog
