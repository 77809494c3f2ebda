// The real program against nodes that take a block and then lose their
// answer to it. Whichever way the answer went, and whatever the node tells
// when the block comes again, a block the node holds is a found block: the
// program counts as many found blocks as the node holds of the user's, and
// no line calls one of them rejected or given up. (The nodes refuse in
// their own words, which say "rejected".) A block that never reached the
// node may be given up as the run ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "found_blocks/cutting_node.h"
#include "support/drovik_binary.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

using testing::Cut;
using testing::CuttingNode;

// The found blocks the program's output counts: one per "Block found" line,
// and those a count line adds ("Blocks found: 7 more in the last 30s; ...").
std::uint64_t found_blocks(std::string_view output) {
  std::uint64_t found = testing::lines_with(output, "] Block found: ");
  constexpr std::string_view kMore = "Blocks found: ";
  for (const auto& line : testing::lines_holding(output, kMore)) {
    found += std::strtoull(line.c_str() + line.find(kMore) + kMore.size(), nullptr, 10);
  }
  return found;
}

// The status tables whose total hash rate is above zero: the workers hashed
// in the table's period.
std::uint64_t hashing_tables(std::string_view output) {
  std::uint64_t tables = 0;
  for (const auto& line : testing::lines_holding(output, "Effective Hashrate:")) {
    // The label, temperature, fan, power, hash rate, accepted, failed.
    std::size_t at = 0;
    for (int bar = 0; bar < 4 && at != std::string::npos; ++bar) at = line.find('|', at + 1);
    if (at != std::string::npos && std::strtod(line.c_str() + at + 1, nullptr) > 0) ++tables;
  }
  return tables;
}

// The name a line gives its block: the word before " given up:" ("CapStash
// block candidate H given up: ...") or after "block candidate " up to the
// colon ("Failed submitting Xelis block candidate H: ...").
std::string named_block(const std::string& line) {
  if (const auto at = line.find(" given up:"); at != std::string::npos) {
    const auto start = line.rfind(' ', at - 1);
    return line.substr(start + 1, at - start - 1);
  }
  constexpr std::string_view kCandidate = "block candidate ";
  const auto at = line.find(kCandidate);
  if (at == std::string::npos) return {};
  const auto start = at + kCandidate.size();
  return line.substr(start, line.find(':', start) - start);
}

// Lines giving up a block the node holds. A block found as the run ends
// that never reached the node may be given up "before the node took it" (a
// worker may still find one on the easy work until it sees the work no hash
// meets, and the stop may come first): not one the node holds.
std::vector<std::string> given_up_held(std::string_view output, const CuttingNode& node) {
  std::vector<std::string> lines;
  for (const auto& line : testing::lines_holding(output, "given up")) {
    if (line.find("the run ended before the node took it") == std::string::npos ||
        node.holds(named_block(line)))
      lines.push_back(line);
  }
  return lines;
}

// Whether a line already tells that the program lost a block: one that
// calls a block rejected, or gives one up before the run ends.
bool lost_a_block(std::string_view output) {
  if (testing::lines_with(output, "rejected") != 0) return true;
  for (const auto& line : testing::lines_holding(output, "given up")) {
    if (line.find("the run ended before") == std::string::npos) return true;
  }
  return false;
}

enum class Kind { Capstash, Xelis, Grpc };

struct CutCase {
  Kind kind;
  Cut cut;
  std::size_t blocks = CuttingNode::kBlocks;  // the CapStash node's
};

std::string case_name(const ::testing::TestParamInfo<CutCase>& info) {
  constexpr const char* kKinds[] = {"CapStash", "Xelis", "Grpc"};
  constexpr const char* kCuts[] = {"TipStays",         "TipMovesToTheBlock",
                                   "ReusedConnection", "TipMovesPastTheBlock",
                                   "ProxyErrorPages",  "EveryFifthCut"};
  return std::string(kKinds[static_cast<int>(info.param.kind)]) +
         kCuts[static_cast<int>(info.param.cut)];
}

std::unique_ptr<CuttingNode> cutting_node(const CutCase& c) {
  switch (c.kind) {
    case Kind::Capstash:
      return testing::capstash_cutting_node(c.cut, c.blocks);
    case Kind::Xelis:
      return testing::xelis_cutting_node(c.cut);
    case Kind::Grpc:
      return testing::grpc_cutting_node(c.cut);
  }
  return nullptr;
}

class AnswerCutBinary : public ::testing::TestWithParam<CutCase> {};

TEST_P(AnswerCutBinary, EveryBlockTheNodeHoldsIsFound) {
  ASSERT_TRUE(std::filesystem::exists(testing::drovik_binary())) << testing::drovik_binary();
  auto node = cutting_node(GetParam());
  ASSERT_TRUE(node);
  testing::TempDir dir;
  const auto log_file = dir / "drovik.log";
  auto drovik = node->start_program(log_file);
  ASSERT_TRUE(drovik) << drovik.error().message;
  const auto output = [&] { return testing::strip_styles(testing::file_text(log_file)); };

  // Until the node holds its blocks, some of them with their answers cut,
  // and the program has told of as many, or every block whose answer was
  // cut came again and got the node's answer (beyond a few found lines a
  // period the program counts its blocks in a line that comes only a period
  // later or as the run ends; the answers under way at the stop are awaited
  // before it ends), or a line already tells of a lost block. The program's
  // submissions and found blocks are its progress, and so are its hashes
  // while the node still serves work a hash can meet (a CPU worker at nice
  // 19 beside busy work may hash for minutes between finds): each status
  // table with a hash rate above zero. Not afterwards: the table comes every
  // 30 s, and a program that missed a block would be waited on for hours. A
  // thousand of them without that ends the wait too (a program that keeps
  // mining work no hash should meet).
  std::uint64_t hashed = 0;
  const bool settled = testing::eventually_progressing(
      [&] {
        const std::string text = output();
        if (lost_a_block(text)) return true;
        return node->user_blocks() >= node->blocks() && node->cuts() >= 1 &&
               (found_blocks(text) == node->user_blocks() || node->cut_blocks_came_again());
      },
      [&] {
        const std::string text = output();
        if (node->user_blocks() < node->blocks()) hashed = hashing_tables(text);
        return node->submissions() + found_blocks(text) + hashed;
      },
      1000);
  const auto ended = testing::stop_child(*drovik, SIGINT);
  const std::string text = output();
  ASSERT_TRUE(settled) << "node holds " << node->user_blocks() << " blocks, " << node->cuts()
                       << " answers cut; the program found " << found_blocks(text) << "\n"
                       << text;
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_TRUE(testing::ended_with(0, ended->status, text));
  RecordProperty("node_user_blocks", std::to_string(node->user_blocks()));
  RecordProperty("program_found", std::to_string(found_blocks(text)));
  RecordProperty("node_submissions", std::to_string(node->submissions()));
  // Blocks still coming at the stop are answered before the program ends.
  EXPECT_EQ(node->user_blocks(), found_blocks(text)) << text;
  EXPECT_EQ(0u, testing::lines_with(text, "rejected")) << text;
  EXPECT_EQ(std::vector<std::string>{}, given_up_held(text, *node)) << text;
  // Every block kept for want of an answer is one the node took: the lines
  // and the node name blocks alike.
  for (const auto& line : testing::lines_holding(text, "kept to send again"))
    EXPECT_TRUE(node->holds(named_block(line))) << line;
  // Only a session the cut ended may end with an error.
  const auto session_end = node->session_end_line();
  std::size_t errors = 0;
  std::size_t session_ends = 0;
  for (const auto& line : testing::lines_holding(text, "[ERROR]")) {
    const bool cut = !session_end.empty() && line.find(session_end) != std::string::npos;
    ++(cut ? session_ends : errors);
  }
  EXPECT_EQ(0u, errors) << text;
  EXPECT_LE(session_ends, node->cuts()) << text;
}

INSTANTIATE_TEST_SUITE_P(Nodes, AnswerCutBinary,
                         ::testing::Values(CutCase{Kind::Capstash, Cut::TipStays},
                                           CutCase{Kind::Capstash, Cut::TipMovesToTheBlock},
                                           CutCase{Kind::Capstash, Cut::ReusedConnection},
                                           CutCase{Kind::Capstash, Cut::TipMovesPastTheBlock},
                                           CutCase{Kind::Capstash, Cut::ProxyErrorPages, 12},
                                           CutCase{Kind::Capstash, Cut::EveryFifthCut, 60},
                                           CutCase{Kind::Xelis, Cut::TipStays},
                                           CutCase{Kind::Xelis, Cut::TipMovesToTheBlock},
                                           CutCase{Kind::Xelis, Cut::ReusedConnection},
                                           CutCase{Kind::Xelis, Cut::TipMovesPastTheBlock},
                                           CutCase{Kind::Grpc, Cut::TipStays},
                                           CutCase{Kind::Grpc, Cut::TipMovesToTheBlock},
                                           CutCase{Kind::Grpc, Cut::ReusedConnection},
                                           CutCase{Kind::Grpc, Cut::TipMovesPastTheBlock}),
                         case_name);

}  // namespace
}  // namespace drovik
