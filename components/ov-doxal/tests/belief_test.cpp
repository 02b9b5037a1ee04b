#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fixture.hpp"
#include "ov/doxal/belief.hpp"
#include "ov/util/hex.hpp"
#include "ov/util/log.hpp"

using namespace ov::doxal;
using doxal_test::Graph;

namespace {
const AuthorityWeights kW{};

std::string chain_id(int i) { return "n" + std::to_string(1000 + i); }
}  // namespace

TEST(DoxalStatusLabel, FromCounts) {
  struct C { std::uint64_t s, c, a; std::string_view label; };
  const C cases[] = {{0, 0, 0, kAsserted}, {1, 0, 0, kAsserted}, {2, 0, 0, kCorroborated},
                     {5, 1, 0, kContested}, {0, 0, 1, kContested}, {9, 0, 0, kCorroborated}};
  for (const auto& c : cases) {
    auto l = doxal_status_label(c.s, c.c, c.a);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], c.label) << c.s << "," << c.c << "," << c.a;
  }
}

TEST(DoxalStatusLabel, PerRequestCounts) {
  Graph g;
  g.node("c").edge("s", "c", "SUPPORTS").edge("s", "c", "SUPPORTS");
  BeliefPosterior p = belief_posterior(g.index(), "c", kW);
  EXPECT_EQ(doxal_status_label(p.evidence.size(), p.contradicting.size(), p.attacking.size())[0], kCorroborated);
  Graph u;
  u.node("c").edge("x", "c", "UNDERCUTS");
  EXPECT_EQ(evidence_status_label(u.index(), "c")[0], kContested);
  EXPECT_EQ(evidence_status_label(u.index(), "ghost")[0], kAsserted);
}

TEST(DoxalPosterior, WorkedExamples) {
  struct C {
    const char* name;
    const char* claim_props;
    const char* rel;  // nullptr: no relation
    const char* src_props;
    double belief;
    bool calibrated;
    double lo, hi;
  };
  const C cases[] = {
      {"no relations", R"({"confidence":0.9})", nullptr, "{}", 0.9, false, 0, 0},
      {"one supporter", R"({"confidence":0.5})", "SUPPORTS", R"({"confidence":1.0})", 0.6, true, 0.1941, 0.9324},
      {"one attacker", R"({"confidence":0.5})", "ATTACKS", R"({"confidence":1.0})", 2.0 / 5.5, true, 0.0592,
       0.7594},
      {"clamped supporter", R"({"confidence":0.5})", "SUPPORTS", R"({"confidence":7})", 0.6, true, 0.1941, 0.9324},
      {"zero-weight supporter", R"({"confidence":0.5})", "SUPPORTS", R"({"confidence":0})", 0.5, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    g.node("c", c.claim_props).node("s", c.src_props);
    if (c.rel) g.edge("s", "c", c.rel);
    const BeliefIndex idx = g.index();
    BeliefPosterior p = belief_posterior(idx, "c", kW);
    EXPECT_NEAR(p.belief, c.belief, 1e-12);
    ASSERT_EQ(p.calibration.has_value(), c.calibrated);
    if (c.calibrated) {
      EXPECT_NEAR(p.calibration->interval.first, c.lo, 5e-5);
      EXPECT_NEAR(p.calibration->interval.second, c.hi, 5e-5);
      EXPECT_EQ(p.calibration->evidence_count, 1u);
      EXPECT_EQ(p.calibration->level, 0.95);
    }
  }
}

TEST(DoxalPosterior, UnknownClaimAndSourceLists) {
  const BeliefIndex empty = Graph{}.index();
  BeliefPosterior p = belief_posterior(empty, "nope", kW);
  EXPECT_EQ(p.belief, 0.5);
  EXPECT_FALSE(p.calibration);
  EXPECT_FALSE(p.validity);
  ProofNode t = evaluate_claim_belief(empty, "nope", kW);
  EXPECT_EQ(t.rule, ProofRule::Asserted);
  EXPECT_EQ(t.confidence, 0.5);
  EXPECT_TRUE(t.premises.empty());
  auto d = belief_distribution(empty, "nope", kW);
  auto beta = std::get<ov::types::BetaDist>(d.dist);
  EXPECT_EQ(beta.alpha, 2.0);
  EXPECT_EQ(beta.beta, 2.0);

  Graph g;
  g.node("c").edge("a", "c", "SUPPORTS").edge("a", "c", "SUPPORTS").edge("b", "c", "REFUTES").edge("x", "c",
                                                                                                    "UNDERCUTS");
  BeliefPosterior q = belief_posterior(g.index(), "c", kW);
  EXPECT_EQ(q.evidence, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(q.contradicting, (std::vector<std::string>{"b"}));
  EXPECT_EQ(q.attacking, (std::vector<std::string>{"x"}));
}

TEST(DoxalPosterior, ReliabilityZeroKeepsPriors) {
  Graph g;
  g.node("c", R"({"confidence":0.3})").node("s", R"({"confidence":1.0})").edge("s", "c", "SUPPORTS");
  AuthorityWeights w;
  w.source_reliability = 0;
  EXPECT_DOUBLE_EQ(belief_posterior(g.index(), "c", w).belief, 0.3);
}

TEST(DoxalProofTree, CycleAndDepthLimit) {
  Graph g;
  g.node("a", R"({"confidence":0.5})").node("b", R"({"confidence":0.5})");
  g.edge("a", "b", "SUPPORTS").edge("b", "a", "SUPPORTS");
  ProofNode t = evaluate_claim_belief(g.index(), "a", kW);
  EXPECT_EQ(t.rule, ProofRule::BayesianUpdate);
  ASSERT_EQ(t.premises.size(), 1u);
  EXPECT_EQ(t.premises[0].claim, "b");
  EXPECT_EQ(t.premises[0].rule, ProofRule::DerivedSupport);
  ASSERT_EQ(t.premises[0].premises.size(), 1u);
  EXPECT_EQ(t.premises[0].premises[0].claim, "a");
  EXPECT_TRUE(t.premises[0].premises[0].premises.empty());

  // A chain of 40 supports: the tree stops at depth 32, the belief sees all.
  Graph c;
  for (int i = 0; i <= 40; ++i) c.node(chain_id(i), R"({"confidence":0.5})");
  for (int i = 1; i <= 40; ++i) c.edge(chain_id(i), chain_id(i - 1), "SUPPORTS");
  const BeliefIndex idx = c.index();
  ProofNode root = evaluate_claim_belief(idx, chain_id(0), kW);
  int depth = 0;
  const ProofNode* n = &root;
  while (!n->premises.empty()) { n = &n->premises[0]; ++depth; }
  EXPECT_EQ(depth, 32);
  BeliefMemo memo;
  OnPath path;
  propagated_belief(idx, chain_id(0), kW, memo, path);
  EXPECT_EQ(memo.size(), 41u);  // the belief walk itself has no depth limit
}

TEST(DoxalProofTree, VeryLongChainNeitherOverflowsNorExplodes) {
  // 200k links: the belief walk is iterative, so no stack overflow.
  BeliefIndex chain;
  const int n = 200000;
  for (int i = 0; i <= n; ++i) chain.confidence["k" + std::to_string(i)] = 0.9;
  for (int i = 1; i <= n; ++i)
    chain.relations["k" + std::to_string(i - 1)].push_back({"k" + std::to_string(i), RelationKind::Supports});
  BeliefMemo memo;
  OnPath path;
  const double b = propagated_belief(chain, "k0", kW, memo, path);
  EXPECT_GT(b, 0.5);
  EXPECT_EQ(memo.size(), static_cast<std::size_t>(n + 1));

  // A lattice whose paths multiply: the tree is capped at its node bound.
  Graph l;
  for (int layer = 0; layer < 30; ++layer) {
    for (int j = 0; j < 2; ++j) {
      const std::string me = "L" + std::to_string(layer) + "_" + std::to_string(j);
      l.node(me);
      if (layer > 0)
        for (int k = 0; k < 2; ++k) l.edge(me, "L" + std::to_string(layer - 1) + "_" + std::to_string(k), "SUPPORTS");
    }
  }
  ProofNode t = evaluate_claim_belief(l.index(), "L0_0", kW);
  std::size_t count = 0;
  std::vector<const ProofNode*> st{&t};
  while (!st.empty()) { auto* x = st.back(); st.pop_back(); ++count; for (auto& p : x->premises) st.push_back(&p); }
  EXPECT_LE(count, kProofNodeBound);
  EXPECT_GT(count, 1000u);
}

TEST(DoxalProofTree, RuleCountsGiveExplainBeliefLabel) {
  // A supporter that is itself contradicted: contested in the tree, asserted directly.
  Graph g;
  g.node("c").edge("s", "c", "SUPPORTS").edge("x", "s", "CONTRADICTS");
  const BeliefIndex idx = g.index();
  auto [sup, con] = count_proof_rules(evaluate_claim_belief(idx, "c", kW));
  EXPECT_EQ(doxal_status_label(sup, con, 0)[0], kContested);
  BeliefPosterior p = belief_posterior(idx, "c", kW);
  EXPECT_EQ(doxal_status_label(p.evidence.size(), p.contradicting.size(), p.attacking.size())[0], kAsserted);
}

TEST(DoxalCitedEvidence, WalkCases) {
  {
    Graph g;
    g.node("a", R"({"evidence_span":{"DocumentSpan":{"document_id":"d","start":0,"end":1}}})")
        .node("b", R"({"occurrence_id":"o1"})")
        .node("c");
    g.edge("a", "c", "SUPPORTS").edge("b", "c", "CONTRADICTS");
    auto v = cited_evidence(g.index(), "c");
    ASSERT_EQ(v.size(), 2u);
    // The two direct sources come in the order of the claim's list.
    if (v[0].id != "a") std::swap(v[0], v[1]);
    EXPECT_EQ(v[0].id, "a");
    EXPECT_EQ(v[0].kind, RelationKind::Supports);
    EXPECT_TRUE(v[0].evidence_span.has_value());
    EXPECT_EQ(v[1].id, "b");
    EXPECT_EQ(v[1].kind, RelationKind::Contradicts);
    EXPECT_EQ(v[1].occurrence_id, "o1");
  }
  {
    // Walks through an uncited source; cites a node once with its first kind; never the claim.
    Graph g;
    g.node("c", R"({"blob_ref":"b0"})").node("a").node("x", R"({"occurrence_id":"o"})").node("y", R"({"blob_ref":"r"})");
    g.edge("a", "c", "SUPPORTS").edge("x", "a", "SUPPORTS").edge("y", "c", "SUPPORTS").edge("y", "c", "ATTACKS");
    g.edge("c", "c", "SUPPORTS");
    auto v = cited_evidence(g.index(), "c");
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].id, "y");
    EXPECT_EQ(v[0].kind, RelationKind::Supports);
    EXPECT_EQ(v[1].id, "x");
  }
  {
    Graph g;
    for (int i = 0; i <= 40; ++i) g.node(chain_id(i), R"({"blob_ref":"b"})");
    for (int i = 1; i <= 40; ++i) g.edge(chain_id(i), chain_id(i - 1), "SUPPORTS");
    auto v = cited_evidence(g.index(), chain_id(0));
    ASSERT_EQ(v.size(), 32u);
    EXPECT_EQ(v.back().id, chain_id(32));
  }
  EXPECT_TRUE(cited_evidence(Graph{}.index(), "none").empty());
}

TEST(DoxalRank, ScoresAndOrder) {
  std::vector<RetrievalCandidate> cands = {
      {"plain", 0.2, 1.0, 1.0, std::nullopt},
      {"calibrated", 0.9, 0.0, 0.0, Calibration{{0.2, 0.4}, 0.95, 8}},
      {"clamped", 1.7, -1.0, 0.5, Calibration{{0.5, 0.1}, 0.95, 0}},
  };
  auto r = rank_by_provenance(cands, {1.0, 1.0});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].id, "clamped");
  EXPECT_EQ(r[0].similarity, 1.0);
  EXPECT_NEAR(r[0].evidence_quality, (0 + 0 + 1 + 0.5) * 0.25, 1e-12);
  EXPECT_EQ(r[1].id, "calibrated");
  EXPECT_NEAR(r[1].evidence_quality, (0.8 + 0.8) * 0.25, 1e-12);
  EXPECT_NEAR(r[1].score, (0.9 + 0.4) / 2, 1e-12);
  EXPECT_NEAR(r[2].evidence_quality, 0.5, 1e-12);

  auto z = rank_by_provenance(cands, {0, 0});
  for (std::size_t i = 0; i < z.size(); ++i) {
    EXPECT_EQ(z[i].score, 0.0);
    EXPECT_EQ(z[i].id, cands[i].id);
  }
  std::vector<RetrievalCandidate> nan = {{"a", NAN, 1, 1, std::nullopt}, {"b", 0.5, 1, 1, std::nullopt}};
  EXPECT_EQ(rank_by_provenance(nan, {1, 0}).size(), 2u);
  EXPECT_TRUE(rank_by_provenance({}, {1, 1}).empty());
}

TEST(DoxalFlipSet, SearchCases) {
  {
    // One unattacked refuter: removing it makes the claim accepted.
    Graph g;
    g.node("c").edge("r", "c", "REFUTES");
    auto f = what_evidence_would_change_this(g.index(), "c", kW);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->believed_now);
    EXPECT_TRUE(f->believed_after);
    EXPECT_EQ(f->evidence_ids, (IdSet{"r"}));
  }
  {
    // Two refuters: a pair is needed, reported sorted.
    Graph g;
    g.node("c").edge("r2", "c", "REFUTES").edge("r1", "c", "REFUTES");
    auto f = what_evidence_would_change_this(g.index(), "c", kW);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->evidence_ids, (IdSet{"r1", "r2"}));
    // Four refuters: out of reach.
    g.edge("r3", "c", "REFUTES").edge("r4", "c", "REFUTES");
    EXPECT_FALSE(what_evidence_would_change_this(g.index(), "c", kW));
  }
  {
    // Accepted claim whose only supporter... supports: nothing flips acceptance.
    Graph g;
    g.node("c").edge("s", "c", "SUPPORTS");
    EXPECT_FALSE(what_evidence_would_change_this(g.index(), "c", kW));
    EXPECT_FALSE(what_evidence_would_change_this(g.index(), "missing", kW));
  }
  {
    // 21 supporters and a refuter listed last: the refuter is the 22nd
    // candidate and is never tried.
    Graph g;
    g.node("c");
    for (int i = 0; i < 21; ++i) g.edge("s" + std::to_string(i), "c", "SUPPORTS");
    g.edge("zr", "c", "REFUTES");
    BeliefIndex idx = g.index();
    // Keep the refuter last in the list whatever the map order.
    auto& list = idx.relations["c"];
    std::stable_partition(list.begin(), list.end(), [](const RelationRef& r) { return r.kind == RelationKind::Supports; });
    std::vector<std::string> warnings;
    ov::log::set_sink([&](ov::log::Level, std::string_view target, std::string_view msg) {
      if (target == "ov_doxal::query") warnings.emplace_back(msg);
    });
    EXPECT_FALSE(what_evidence_would_change_this(idx, "c", kW));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("ov-doxal query: what_evidence_would_change_this truncating candidate evidence set "
                                "(22 > 20); result may miss a larger minimal flip set",
                                0),
              0u);
    ov::log::set_sink([](ov::log::Level, std::string_view, std::string_view) {});
    list.insert(list.begin(), list.back());
    list.pop_back();
    auto f = what_evidence_would_change_this(idx, "c", kW);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->evidence_ids, (IdSet{"zr"}));
  }
}

TEST(DoxalClaimStatus, Reasons) {
  {
    auto s = claim_status(Graph{}.index(), "ghost", kW);
    EXPECT_FALSE(s.believed);
    EXPECT_EQ(s.confidence, 0.5);
    EXPECT_NEAR(s.uncertainty, 0.05, 1e-12);
    EXPECT_EQ(s.proof.rule, ProofRule::Asserted);
    ASSERT_TRUE(s.why_not);
    EXPECT_EQ(s.why_not->reason, "Unknown");
    EXPECT_FALSE(s.valid_time);
    EXPECT_FALSE(s.what_would_invalidate);
  }
  {
    Graph g;
    g.node("c", R"({"confidence":0.5})");
    auto s = claim_status(g.index(), "c", kW);
    EXPECT_TRUE(s.believed);
    EXPECT_FALSE(s.why_not);
  }
  {
    Graph g;
    g.node("c", R"({"confidence":0.49,"valid_from":5})");
    auto s = claim_status(g.index(), "c", kW);
    EXPECT_FALSE(s.believed);
    EXPECT_EQ(s.why_not->reason, "InsufficientConfidence");
    ASSERT_TRUE(s.valid_time);
    EXPECT_EQ(s.valid_time->first, 5u);
    EXPECT_FALSE(s.valid_time->second);
    ASSERT_TRUE(s.tx_time);
    EXPECT_FALSE(s.tx_time->first);
  }
  {
    Graph g;
    g.node("c").edge("r", "c", "REFUTES");
    auto s = claim_status(g.index(), "c", kW);
    EXPECT_EQ(s.why_not->reason, "Contradicted");
    EXPECT_EQ(s.why_not->blockers, (std::vector<std::string>{"r"}));
    EXPECT_TRUE(s.why_not->competing.empty());
    ASSERT_TRUE(s.what_would_invalidate);
  }
  {
    Graph g;
    g.node("c").edge("A", "B", "ATTACKS").edge("B", "A", "ATTACKS").edge("A", "c", "ATTACKS");
    auto s = claim_status(g.index(), "c", kW);
    EXPECT_EQ(s.why_not->reason, "Undecided");
    EXPECT_EQ(s.why_not->competing, (std::vector<std::string>{"A"}));
    EXPECT_TRUE(s.why_not->blockers.empty());
  }
}

TEST(DoxalClaimStatus, ReplyLayout) {
  auto s = claim_status(Graph{}.index(), "ghost", kW);
  auto bytes = encode_status_reply(s);
  auto v = ov::core::decode_value(ov::core::view_of(bytes));
  ASSERT_TRUE(v);
  const auto* st = v->find("status");
  ASSERT_TRUE(st && st->is_object());
  EXPECT_EQ(st->as_object().size(), 13u);
  EXPECT_TRUE(st->find("valid_time")->is_null());
  EXPECT_EQ(st->find("why_not")->find("reason")->as_string(), "Unknown");
  EXPECT_EQ(st->find("authority")->find("attack_multiplier")->as_float(), 1.5);
  EXPECT_EQ(st->find("proof")->find("rule")->as_string(), "Asserted");
  // Keys in the declared order, not sorted.
  ov::codec::Reader r(ov::core::view_of(bytes));
  ASSERT_TRUE(r.read_map_header().ok());
  ASSERT_EQ(*r.read_str(), "status");
  ASSERT_EQ(*r.read_map_header(), 13u);
  EXPECT_EQ(*r.read_str(), "claim");
}

namespace {
// Readable unless the node is owned by someone other than "me" and private.
struct TestPolicy : NodeReadPolicy {
  bool identities = true;
  bool default_deny = false;
  bool has_identities() const override { return identities; }
  bool can_read_node(const NodeAccessMeta& m) const override {
    if (m.owner) return m.is_public || *m.owner == "me";
    return !default_deny || (m.has_acl_keys && m.is_public);
  }
};
}  // namespace

TEST(DoxalRedaction, Levels) {
  Graph g;
  g.node("c", R"({"confidence":0.9})").node("s1").node("s2", R"({"_owner":"other","_visibility":"private"})");
  g.edge("s1", "c", "SUPPORTS").edge("s2", "s1", "SUPPORTS");
  const BeliefIndex idx = g.index();
  TestPolicy pol;

  auto r = explain_with_disclosure(idx, "c", kW, pol, std::nullopt);
  EXPECT_EQ(r.level, DisclosureLevel::Skeleton);
  EXPECT_EQ(r.existence, "Supported");
  ASSERT_TRUE(r.root);
  const RedactedNode& hidden = r.root->premises.at(0).premises.at(0);
  EXPECT_FALSE(hidden.claim);
  EXPECT_EQ(hidden.redaction_label, std::string(kRedactedLabel));
  EXPECT_EQ(hidden.rule, ProofRule::DerivedSupport);
  EXPECT_EQ(r.root->premises[0].claim, "s1");
  EXPECT_EQ(explain_with_disclosure(idx, "c", kW, pol, DisclosureLevel::Full).level, DisclosureLevel::Skeleton);

  EXPECT_EQ(count_redacted_rules(r), (std::pair<std::uint64_t, std::uint64_t>{2, 0}));
  auto e = explain_with_disclosure(idx, "c", kW, pol, DisclosureLevel::ExistenceOnly);
  EXPECT_EQ(count_redacted_rules(e), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(e.level, DisclosureLevel::ExistenceOnly);
  EXPECT_FALSE(e.root);
  EXPECT_EQ(e.existence, "Supported");

  // Open mode: nothing hidden.
  TestPolicy open;
  open.identities = false;
  auto o = explain_with_disclosure(idx, "s1", kW, open, std::nullopt);
  EXPECT_EQ(o.level, DisclosureLevel::Full);
  EXPECT_EQ(o.root->premises.at(0).claim, "s2");
  auto sk = explain_with_disclosure(idx, "s1", kW, open, DisclosureLevel::Skeleton);
  EXPECT_EQ(sk.level, DisclosureLevel::Skeleton);
  EXPECT_EQ(sk.root->premises.at(0).claim, "s2");

  // Claim not readable: existence only, even though premises are readable.
  Graph h;
  h.node("c", R"({"_owner":"other","_visibility":"PRIVATE"})").edge("s", "c", "SUPPORTS");
  auto x = explain_with_disclosure(h.index(), "c", kW, pol, std::nullopt);
  EXPECT_EQ(x.level, DisclosureLevel::ExistenceOnly);
  EXPECT_FALSE(x.root);

  // Unknown claim under default deny vs. without it.
  TestPolicy deny;
  deny.default_deny = true;
  EXPECT_EQ(explain_with_disclosure(idx, "ghost", kW, deny, std::nullopt).level, DisclosureLevel::ExistenceOnly);
  auto u = explain_with_disclosure(idx, "ghost", kW, pol, std::nullopt);
  EXPECT_EQ(u.level, DisclosureLevel::Full);
  EXPECT_EQ(u.existence, "Uncertain");

  EXPECT_EQ(belief_band(0.5000001), "Supported");
  EXPECT_EQ(belief_band(0.4999999), "Contradicted");
  EXPECT_EQ(belief_band(NAN), "Uncertain");

  auto bytes = encode_redacted_reply(r);
  auto v = ov::core::decode_value(ov::core::view_of(bytes));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("level")->as_string(), "Skeleton");
}

TEST(DoxalWhatChanged, Reasons) {
  struct C {
    const char* name;
    const char* props;
    std::uint64_t from, to;
    std::vector<std::string> reasons;
  };
  const C cases[] = {
      {"same time", R"({"tx_from":10})", 15, 15, {}},
      {"no bounds", R"({})", 5, 15, {}},
      {"first recorded", R"({"tx_from":10})", 5, 15, {"c: first recorded between tx 5 and 15"}},
      {"no longer recorded", R"({"tx_to":10})", 5, 10, {"c: no longer recorded as of tx 10 (was live at tx 5)"}},
      {"present at exactly tx_from", R"({"tx_from":10})", 10, 12, {}},
      {"valid time ignored", R"({"valid_from":10})", 5, 15, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    g.node("c", c.props);
    auto changes = what_changed(g.index(), c.from, c.to, kW);
    std::vector<std::string> reasons;
    for (const auto& ch : changes) reasons.push_back(ch.reason);
    EXPECT_EQ(reasons, c.reasons);
  }

  // A supporter appearing between the times: its own record and a change of its target.
  Graph g;
  g.node("c", R"({"confidence":0.5})").node("s", R"({"confidence":1.0,"tx_from":10})");
  g.edge("s", "c", "SUPPORTS");
  auto changes = what_changed(g.index(), 5, 15, kW);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].id, "c");
  EXPECT_EQ(changes[0].reason, "c: confidence changed 0.500 -> 0.600 (belief unchanged: true)");
  EXPECT_EQ(changes[0].evidence_added, (std::vector<std::string>{"s"}));
  EXPECT_EQ(changes[1].id, "s");
  EXPECT_FALSE(changes[1].believed_before);
  EXPECT_EQ(changes[1].confidence_before, 0.0);

  // A refuter appearing: belief flips.
  Graph f;
  f.node("c", R"({"confidence":0.9})").node("r", R"({"tx_from":10})");
  f.edge("r", "c", "REFUTES");
  auto fl = what_changed(f.index(), 5, 15, kW);
  ASSERT_GE(fl.size(), 1u);
  EXPECT_EQ(fl[0].reason.rfind("c: belief flipped true -> false (confidence 0.900 -> ", 0), 0u) << fl[0].reason;

  auto bytes = encode_changes_reply(fl);
  auto v = ov::core::decode_value(ov::core::view_of(bytes));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("changed")->as_array().size(), fl.size());
}

// The reply bytes as the belief replies have always been written: keys in
// declared order, every member present, floats as float64, unit enums by name.
TEST(DoxalReplies, GoldenBytes) {
  auto text = [](std::string_view s) {
    std::string out = ov::util::to_hex(std::string(1, char(0xa0 | s.size())));
    return out + ov::util::to_hex(s);
  };
  auto hex = [](const ov::codec::Bytes& b) {
    return ov::util::to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  };
  BeliefChange change{"c", true, false, 0.5, 0.25, {"e"}, {}, "r"};
  EXPECT_EQ(hex(encode_changes_reply({change})),
            "81" + text("changed") + "9188" + text("id") + text("c") + text("believed_before") + "c3" +
                text("believed_after") + "c2" + text("confidence_before") + "cb3fe0000000000000" +
                text("confidence_after") + "cb3fd0000000000000" + text("evidence_added") + "91" + text("e") +
                text("evidence_removed") + "90" + text("reason") + text("r"));

  RedactedExplanation redacted;
  redacted.level = DisclosureLevel::Skeleton;
  redacted.existence = "Supported";
  redacted.root = RedactedNode{std::nullopt, std::string(kRedactedLabel), ProofRule::Asserted, 1.0, {}};
  EXPECT_EQ(hex(encode_redacted_reply(redacted)),
            "83" + text("level") + text("Skeleton") + text("existence") + text("Supported") + text("root") + "85" +
                text("claim") + "c0" + text("redaction_label") + text("redacted:restricted") + text("rule") +
                text("Asserted") + text("confidence") + "cb3ff0000000000000" + text("premises") + "90");
  redacted.root.reset();
  EXPECT_EQ(hex(encode_redacted_reply(redacted)),
            "83" + text("level") + text("Skeleton") + text("existence") + text("Supported") + text("root") + "c0");
}
