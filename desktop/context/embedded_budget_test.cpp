// The interface that this build embeds, packed as the build packs it, against the product's size
// budget: the build's own check uses a configurable budget, this one the product's figure, and the
// browser extension's archive rides in the table without counting.

#include <gtest/gtest.h>

#include <cstdio>

#include "desktop/context/asset_pack/asset_pack.hpp"
#include "tests/support/test_support.hpp"

namespace tw::context::asset_pack {
namespace {

TEST(EmbeddedBudget, TheBuiltInterfaceFitsTheProductBudgetWithoutTheExtensionArchive) {
  const fs::path root = TIDEWELL_EMBEDDED_ASSET_DIR;
  const fs::path archive = TIDEWELL_EXTENSION_ARCHIVE_FILE;
  ASSERT_TRUE(fs::exists(root / "index.html")) << root;

  auto without = pack_folder(root);
  ASSERT_TRUE(without.has_value()) << without.error().text;
  std::size_t archive_bytes = 0;
  if (!archive.empty()) {
    ASSERT_TRUE(fs::exists(archive)) << archive;
    auto with = pack_folder(root, archive);
    ASSERT_TRUE(with.has_value()) << with.error().text;
    for (const auto& f : with->files) {
      if (f.key == kExtensionArchiveKey) {
        EXPECT_FALSE(f.budgeted);
        archive_bytes = f.brotli.size();
      } else {
        EXPECT_TRUE(f.budgeted) << f.key;
      }
    }
    ASSERT_GT(archive_bytes, 0u) << "the archive is not in the table";
    EXPECT_EQ(budgeted_bytes(*with), budgeted_bytes(*without));
    EXPECT_OK(check_budget(*with));
  }

  const std::size_t used = budgeted_bytes(*without);
  std::printf("embedded interface: %zu compressed bytes of the budget of %zu (%.1f %%); extension archive %zu bytes "
              "outside it\n",
              used, kCompressedBudget, 100.0 * static_cast<double>(used) / static_cast<double>(kCompressedBudget),
              archive_bytes);
  EXPECT_OK(check_budget(*without));
}

}  // namespace
}  // namespace tw::context::asset_pack
