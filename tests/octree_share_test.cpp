// Reading a share of an octree file: the nodes of some key ranges of every
// level plus ghost nodes, from a segmented file by its index (only the
// segments needed), from an older file by reading it whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "util/errors.h"
#include "octree_file/octree_file.h"
#include "octree_file/shares.h"
#include "support/sphere_octree.h"

using namespace vorlax;

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMortonEnd = std::uint64_t(1) << 63;

// What a node carries, comparable across files (its record by content).
struct NodeItems {
  float scale;
  bool leaf;
  float manhattan;
  bool has_record;
  std::vector<unsigned char> record;
  bool operator==(const NodeItems& o) const {
    return scale == o.scale && leaf == o.leaf && manhattan == o.manhattan && has_record == o.has_record &&
           record == o.record;
  }
};

std::map<std::uint64_t, NodeItems> nodesOf(const Octree& tree) {
  std::map<std::uint64_t, NodeItems> nodes;
  const auto& d = tree.node_data;
  for (std::size_t i = 0; i < d.keys.size(); ++i) {
    NodeItems items{d.scale[i], d.is_leaf[i], d.manhattan_distance[i], d.histogram_idx[i] >= 0, {}};
    if (items.has_record) {
      const auto* b = reinterpret_cast<const unsigned char*>(&d.histograms[d.histogram_idx[i]]);
      items.record.assign(b, b + sizeof(Voxel));
    }
    nodes.emplace(d.keys[i], std::move(items));
  }
  return nodes;
}

std::vector<unsigned char> readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& file, const std::vector<unsigned char>& bytes) {
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class OctreeShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorlax_octree_share_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    tree_ = test_fixture::makeSphereOctree(test_fixture::smallAdaptiveSphere());
    // Nodes without a record, so that records and nodes are numbered apart.
    for (std::size_t i = 0; i < tree_->node_data.keys.size(); i += 3) tree_->node_data.histogram_idx[i] = -1;
    segmented_ = (dir_ / "segmented.oct").string();
    older_ = (dir_ / "older.oct").string();
    whole_ = (dir_ / "whole.oct").string();
    saveOctree(segmented_, *tree_, kOctreeFormatVersion, 256);
    saveOctree(older_, *tree_, kOctreeFormatSegmented, 256);
    saveOctree(whole_, *tree_, kOctreeFormatChecksummed);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::shared_ptr<Octree> tree_;
  std::string segmented_, older_, whole_;  // the default file, the layout of versions 3 and 4, one frame
};

}  // namespace

// K intervals that cover the Morton order between them give shares whose
// union is the whole tree, node for node; each share is in the tree's order
// and holds exactly the nodes whose cells overlap its interval.
TEST_F(OctreeShareTest, SharesOfIntervalsMakeUpTheTree) {
  ASSERT_GT(tree_->node_data.keys.size(), 20u * 256) << "the file should have many segments";
  const auto all = nodesOf(*tree_);
  for (const std::string& file : {segmented_, older_, whole_}) {
    for (std::uint64_t k : {1, 2, 3, 7}) {
      SCOPED_TRACE(file + ", " + std::to_string(k) + " intervals");
      std::map<std::uint64_t, NodeItems> joined;
      std::size_t total = 0;
      for (std::uint64_t part = 0; part < k; ++part) {
        // Uneven cuts that fall inside cells of every level.
        const std::uint64_t begin = part == 0 ? 0 : kMortonEnd / k * part + 12345;
        const std::uint64_t end = part + 1 == k ? kMortonEnd : kMortonEnd / k * (part + 1) + 12345;
        OctreeShareRequest request;
        request.ranges = levelRangesOfInterval(begin, end);
        const auto share = loadOctreeShare(file, request);
        const auto& keys = share->node_data.keys;
        EXPECT_TRUE(std::is_sorted(keys.rbegin(), keys.rend()));
        for (const auto& [key, items] : nodesOf(*share)) {
          // The node's cell overlaps [begin, end) at the finest level.
          const int shift = 3 * (kMaxLevel - keyLevel(key));
          const std::uint64_t code = key - levelBeginKey(keyLevel(key));
          EXPECT_LT(code << shift, end);
          EXPECT_GT((code + 1) << shift, begin);
          joined[key] = items;
        }
        total += keys.size();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(share->coord_offset[i], tree_->coord_offset[i]);
        EXPECT_EQ(share->voxel_size[5], tree_->voxel_size[5]);
      }
      EXPECT_TRUE(joined == all) << joined.size() << " nodes joined of " << all.size();
      if (k == 1) {
        EXPECT_EQ(total, all.size());
      } else {
        EXPECT_LT(total, all.size() + all.size() / 10) << "shares overlap only along their seams";
      }
    }
  }
}

// Ghost keys add single nodes from anywhere; keys the tree lacks are ignored.
TEST_F(OctreeShareTest, GhostNodesComeWithTheShare) {
  const auto& keys = tree_->node_data.keys;
  ASSERT_GT(keys.size(), 5000u);
  OctreeShareRequest request;
  request.ranges = {{keys[100], keys[100] + 1}};  // one node by range
  request.ghost_keys = {keys.back(), keys[5000], keys[7], keys[5000], std::uint64_t(3) << 40};
  const auto share = loadOctreeShare(segmented_, request);
  EXPECT_EQ(share->node_data.keys, (std::vector<std::uint64_t>{keys[7], keys[100], keys[5000], keys.back()}));
  const auto all = nodesOf(*tree_);
  for (const auto& [key, items] : nodesOf(*share)) EXPECT_TRUE(items == all.at(key)) << key;

  EXPECT_TRUE(loadOctreeShare(segmented_, OctreeShareRequest())->node_data.keys.empty());
}

// Damage is reported with the file's name and what is wrong; a share skips
// the segments it does not need, so damage there does not stop it.
TEST_F(OctreeShareTest, DamagedSegmentedFiles) {
  // The default file has its header and footer in skippable frames, and a
  // small frame of the archive before the keys.
  struct Layout {
    std::string file;
    std::size_t header, footer;
  };
  for (const Layout& layout : {Layout{segmented_, 24, 32}, Layout{older_, 16, 24}}) {
    SCOPED_TRACE(layout.file);
    const auto bytes = readBytes(layout.file);
    struct Case {
      const char* name;
      std::vector<unsigned char> file;
      const char* message;
    };
    auto cut = [&](std::size_t size) { return std::vector<unsigned char>(bytes.begin(), bytes.begin() + size); };
    auto flipped = [&](std::size_t at) {
      auto b = bytes;
      b[at] ^= 0x10;
      return b;
    };
    // Segment 0's keys: the last LZ4 frame that starts before byte 100.
    const unsigned char magic[4] = {0x04, 0x22, 0x4d, 0x18};
    std::size_t keys = 0;
    for (std::size_t at = 0; at < 100; ++at)
      if (std::equal(magic, magic + 4, bytes.begin() + std::ptrdiff_t(at))) keys = at;
    const std::vector<Case> cases = {
        {"half.oct", cut(bytes.size() / 2), "not that of a segmented octree file (truncated?)"},
        {"header_only.oct", cut(layout.header), "too short"},
        // The block size of segment 0's first frame (a bit of its compressed
        // data may well decode to the same keys: they are periodic).
        {"segment0.oct", flipped(keys + 16), "segment 0 (keys)"},
        {"index.oct", flipped(bytes.size() - layout.footer - 30), "the segment index is damaged"},
        {"footer.oct", flipped(bytes.size() - 20), "the segment index lies outside the file"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path file = dir_ / c.name;
      writeBytes(file, c.file);
      for (bool share : {false, true}) {
        try {
          OctreeShareRequest request;
          request.ranges = levelRangesOfInterval(0, kMortonEnd);
          share ? loadOctreeShare(file.string(), request) : loadOctree(file.string());
          ADD_FAILURE() << "no error";
        } catch (const InputError& e) {
          const std::string message = e.what();
          EXPECT_NE(message.find("'" + file.string() + "'"), std::string::npos) << message;
          EXPECT_NE(message.find(c.message), std::string::npos) << message;
        }
      }
    }
  }
  // Segment 0 holds the largest keys: the deepest level's last cells in
  // Morton order. The share of the first half of the order does not read it.
  const fs::path file = dir_ / "segment0.oct";
  OctreeShareRequest first_half;
  first_half.ranges = levelRangesOfInterval(0, kMortonEnd / 2);
  const auto from_damaged = nodesOf(*loadOctreeShare(file.string(), first_half));
  EXPECT_FALSE(from_damaged.empty());
  EXPECT_TRUE(from_damaged == nodesOf(*loadOctreeShare(segmented_, first_half)));
}
