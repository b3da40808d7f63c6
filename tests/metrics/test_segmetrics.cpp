/*
 * Checks segmentation scores against values worked out by hand and against a NumPy script run on
 * the same random scenes. The helper score() sends one prediction down two routes, as class scores
 * through compute_metrics and as labels through label_metrics, and expects OA, mIoU and kappa to
 * be identical. A true label of 0 marks a pixel outside the split, so scored classes run from 1 to
 * num_classes - 1. The 1e-8 and 1e-10 terms in the expected values belong to the definitions;
 * changing them in the metrics breaks the near-exact comparisons here.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <sstream>

#include "support/testsupport.h"
#include "varnak/metrics/segmetrics.h"

namespace {

using namespace varnak::metrics;

torch::Tensor labels(const std::vector<int64_t>& values) {
  return torch::tensor(values, torch::kLong).reshape({1, 1, static_cast<int64_t>(values.size())});
}

// Class scores (1, K, 1, n) whose arg max is `pred`.
torch::Tensor scores_for(const std::vector<int64_t>& pred, int64_t num_classes) {
  // one_hot throws on labels outside 0 .. num_classes - 1, so predictions with stray labels have
  // to be given to label_metrics directly.
  auto one_hot = torch::one_hot(labels(pred), num_classes).to(torch::kFloat);  // (1, 1, n, K)
  // The noise lies in [0, 1), so the chosen class scores between 3 and 4 and the others stay below
  // 1: the arg max is fixed even though the generator is not seeded.
  return (one_hot.permute({0, 3, 1, 2}) * 3.0 + torch::rand({1, num_classes, 1, (int64_t)pred.size()})).contiguous();
}

SegmentationMetrics score(const std::vector<int64_t>& pred, const std::vector<int64_t>& truth,
                          int64_t num_classes) {
  // squeeze(1) makes the target (1, n) while the scores are (1, K, 1, n), so compute_metrics has
  // to match pixels without a separate height axis in the target.
  const auto from_scores = compute_metrics(scores_for(pred, num_classes), labels(truth).squeeze(1), num_classes);
  const auto from_labels = label_metrics(labels(pred), labels(truth), num_classes);
  // Compared without tolerance: the same labels give the same integer counts, so both routes
  // should yield the same doubles.
  EXPECT_EQ(from_scores.oa, from_labels.oa);
  EXPECT_EQ(from_scores.miou, from_labels.miou);
  EXPECT_EQ(from_scores.kappa, from_labels.kappa);
  return from_scores;
}

// `expected` must hold seven values in the order of `names`. The comparison allows four units in
// the last place, so expected values are best written as the formula, not as rounded decimals.
void expect_metrics(const SegmentationMetrics& m, const std::vector<double>& expected, const std::string& what) {
  const std::vector<double> got = {m.oa, m.miou, m.dice, m.precision, m.recall, m.aa, m.kappa};
  const char* names[] = {"oa", "miou", "dice", "precision", "recall", "aa", "kappa"};
  for (size_t i = 0; i < 7; ++i) EXPECT_DOUBLE_EQ(got[i], expected[i]) << what << ": " << names[i];
}

TEST(SegMetrics, WorkedExampleAndTenPixelExample) {
  // K = 2: one pixel of class 1 and one of class 2, both predicted 1; a third pixel is unscored.
  expect_metrics(score({1, 1, 2}, {1, 2, 0}, 3),
                 {0.5, 0.25, 1.0 / (3.0 + 1e-8), 0.5 / (2.0 + 1e-8), 0.5 / (1.0 + 1e-8), 0.5, 0.0},
                 "worked example");

  // Class 1 has 3 hits, 3 predictions and 4 true pixels, class 2 has 5, 6 and 6. This gives OA
  // 8/10, mIoU (3/4 + 5/7) / 2 = 0.732143 and pe = 0.3 * 0.4 + 0.6 * 0.6 = 0.48.
  const auto m = score({1, 1, 1, 2, 2, 2, 2, 2, 2, 0}, {1, 1, 1, 1, 2, 2, 2, 2, 2, 2}, 3);
  const std::vector<double> got = {m.oa, m.miou, m.dice, m.precision, m.recall, m.aa, m.kappa};
  const std::vector<double> rounded = {0.800000, 0.732143, 0.845238, 0.916667, 0.791667, 0.791667, 0.615385};
  // The reference numbers are rounded to six decimals, hence a tolerance of half a unit in the
  // sixth.
  for (size_t i = 0; i < 7; ++i) EXPECT_NEAR(got[i], rounded[i], 5e-7) << i;
  EXPECT_DOUBLE_EQ(m.kappa, (0.8 - 0.48) / (1.0 - 0.48 + 1e-10));
}

TEST(SegMetrics, EdgeCases) {
  // Perfect prediction, two classes (6 + 4 pixels).
  const std::vector<int64_t> perfect = {1, 1, 1, 1, 1, 1, 2, 2, 2, 2};
  // pe is 0.6 * 0.6 + 0.4 * 0.4 = 0.52, the value used in the expected kappa.
  const auto p = score(perfect, perfect, 3);
  expect_metrics(p,
                 {1.0, 1.0, 0.5 * (12.0 / (12.0 + 1e-8) + 8.0 / (8.0 + 1e-8)),
                  0.5 * (6.0 / (6.0 + 1e-8) + 4.0 / (4.0 + 1e-8)), 0.5 * (6.0 / (6.0 + 1e-8) + 4.0 / (4.0 + 1e-8)),
                  1.0, (1.0 - 0.52) / (1.0 - 0.52 + 1e-10)},
                 "perfect");
  // The 1e-8 in the denominator keeps even a perfect Dice just under 1, so callers cannot test it
  // for equality with 1.
  EXPECT_LT(p.dice, 1.0);

  // One class only, predicted right: pe = 1, kappa exactly 0.
  const auto single = score({3, 3, 3}, {3, 3, 3}, 5);
  EXPECT_EQ(single.oa, 1.0);
  EXPECT_EQ(single.kappa, 0.0);

  // Class 3 predicted but never true: enters the four means with zeros, not AA.
  const auto predicted_only = score({1, 3, 2, 2}, {1, 1, 2, 2}, 4);
  EXPECT_DOUBLE_EQ(predicted_only.miou, (0.5 + 1.0 + 0.0) / 3.0);
  // Class 3 has no true pixels, so its accuracy would be 0/0; AA averages over classes 1 and 2
  // alone.
  EXPECT_DOUBLE_EQ(predicted_only.aa, (0.5 + 1.0) / 2.0);
  EXPECT_DOUBLE_EQ(predicted_only.precision, (1.0 / (1.0 + 1e-8) + 2.0 / (2.0 + 1e-8) + 0.0) / 3.0);

  // Class 2 true but never predicted: zeros everywhere, including its accuracy.
  const auto never = score({1, 1, 1}, {1, 1, 2}, 3);
  // Class 1 has 2 hits in a union of 3. Class 2 has a true pixel, so it counts in the mean with 0.
  EXPECT_DOUBLE_EQ(never.miou, (2.0 / 3.0 + 0.0) / 2.0);
  EXPECT_DOUBLE_EQ(never.aa, 0.5);
  EXPECT_DOUBLE_EQ(never.recall, (2.0 / (2.0 + 1e-8)) / 2.0);

  // An absent class (4 of 6) changes nothing.
  const std::vector<int64_t> pred = {1, 2, 2, 1, 3}, truth = {1, 2, 1, 1, 3};
  // Classes with an empty union are left out of the means. Averaging them in as zeros would scale
  // the means by 3/5 when num_classes goes from 4 to 6.
  const auto without = score(pred, truth, 4), with_absent = score(pred, truth, 6);
  expect_metrics(with_absent, {without.oa, without.miou, without.dice, without.precision, without.recall,
                               without.aa, without.kappa},
                 "absent class");

  // Class-0 predictions: wrong for OA, false negatives only, not in pe.
  const auto zero = score({0, 1, 2, 2}, {1, 1, 2, 2}, 3);
  EXPECT_DOUBLE_EQ(zero.oa, 0.75);
  EXPECT_DOUBLE_EQ(zero.precision, (1.0 / (1.0 + 1e-8) + 2.0 / (2.0 + 1e-8)) / 2.0);
  // Class 1 makes up 1/4 of the predictions and 1/2 of the truth, class 2 1/2 of each, so pe is
  // 0.375; the quarter predicted as 0 adds no term.
  EXPECT_DOUBLE_EQ(zero.kappa, (0.75 - (0.25 * 0.5 + 0.5 * 0.5)) / (1.0 - 0.375 + 1e-10));

  // Pixels outside the split change nothing, whatever is predicted there.
  const auto base = score({1, 2, 2}, {1, 2, 1}, 3);
  const auto padded = score({1, 2, 2, 2, 1, 0}, {1, 2, 1, 0, 0, 0}, 3);
  expect_metrics(padded, {base.oa, base.miou, base.dice, base.precision, base.recall, base.aa, base.kappa},
                 "outside split");

  // No scored pixel at all: seven zeros.
  expect_metrics(score({1, 2, 1}, {0, 0, 0}, 3), {0, 0, 0, 0, 0, 0, 0}, "empty split");
  // Zero-element tensors must give zeros too, not a division by a pixel count of 0.
  expect_metrics(label_metrics(torch::zeros({0}, torch::kLong), torch::zeros({0}, torch::kLong), 3),
                 {0, 0, 0, 0, 0, 0, 0}, "no pixels");

  // A true label outside the classes is scored and wrong, and belongs to no class.
  const auto outside = label_metrics(labels({1, 7}), labels({1, 7}), 3);
  EXPECT_DOUBLE_EQ(outside.oa, 0.5);
  EXPECT_DOUBLE_EQ(outside.aa, 1.0);
}

TEST(SegMetrics, CountsAndNames) {
  // The fourth pixel has truth 0 and drops out, which leaves predictions 0, 1, 2, 1 against truths
  // 1, 1, 2, 2. The vectors are indexed by class, with the stray 0 prediction counted in
  // predicted[0].
  const auto c = count_classes(labels({0, 1, 2, 2, 1}), labels({1, 1, 2, 0, 2}), 3);
  EXPECT_EQ(c.scored, 4);
  EXPECT_EQ(c.correct, 2);
  EXPECT_EQ(c.tp, (std::vector<int64_t>{0, 1, 1}));
  EXPECT_EQ(c.predicted, (std::vector<int64_t>{1, 2, 1}));
  EXPECT_EQ(c.truth, (std::vector<int64_t>{0, 2, 2}));

  std::vector<std::string> keys;
  for (const auto& kv : named_scores({})) keys.push_back(kv.first);
  // The order is part of the contract, as well as the spelling.
  EXPECT_EQ(keys, (std::vector<std::string>{"OA", "mIoU", "Dice", "Precision", "Recall", "AA", "kappa"}));

  EXPECT_THROW(count_classes(labels({1, 2}), labels({1}), 3), std::invalid_argument);
  EXPECT_THROW(count_classes(labels({1}), labels({1}), 0), std::invalid_argument);
}

// A direct NumPy transcription of the scoring rules on random 20 x 20 scenes.
TEST(SegMetrics, MatchesNumpyOnRandomScenes) {
  torch::manual_seed(3);
  const int cases = 6;
  std::vector<torch::Tensor> preds, targets;
  std::vector<int64_t> classes;
  std::string args;
  for (int i = 0; i < cases; ++i) {
    const int64_t k = 2 + i;  // num_classes 2 .. 7
    auto scores = torch::randn({1, k, 20, 20});
    auto target = torch::randint(0, k, {1, 20, 20}, torch::kLong);
    // One scene gets its upper half outside the split, so the mask is tested on a large block and
    // not just on scattered zeros.
    if (i == 3) target.index_put_({0, torch::indexing::Slice(0, 10)}, 0);
    preds.push_back(scores);
    targets.push_back(target);
    classes.push_back(k);
    std::ostringstream line;
    line << k;
    // The arg max is taken here and sent as labels, so the script scores what compute_metrics must
    // derive from the raw scores by itself.
    const auto p = scores.argmax(1).reshape({-1});
    const auto t = target.reshape({-1});
    for (int64_t j = 0; j < p.numel(); ++j) line << ' ' << p[j].item<int64_t>();
    for (int64_t j = 0; j < t.numel(); ++j) line << ' ' << t[j].item<int64_t>();
    // Each line holds k, then 400 predictions, then 400 targets; the script finds the boundary by
    // halving what follows k. The six lines travel as one argument.
    args += line.str() + "\n";
  }
  // repr prints enough digits to restore each double exactly, which the comparison in
  // expect_metrics needs.
  const auto res = varnak::testing::run_python(R"(
import sys
import numpy as np
for line in sys.argv[1].strip().split('\n'):
    v = [int(x) for x in line.split()]
    k = v[0]; half = (len(v) - 1) // 2
    pred = np.array(v[1:1 + half]); target = np.array(v[1 + half:])
    mask = target != 0
    pm, tm = pred[mask], target[mask]
    n = tm.size
    oa = float((pm == tm).sum()) / n
    ious, dices, precs, recs, accs = [], [], [], [], []
    for c in range(1, k):
        pc, tc = pm == c, tm == c
        tp = int((pc & tc).sum()); fp = int((pc & ~tc).sum()); fn = int((~pc & tc).sum())
        u = tp + fp + fn
        if u > 0:
            ious.append(tp / u); dices.append(2 * tp / (2 * tp + fp + fn + 1e-8))
            precs.append(tp / (tp + fp + 1e-8)); recs.append(tp / (tp + fn + 1e-8))
        if tc.sum() > 0:
            accs.append(tp / int(tc.sum()))
    mean = lambda xs: sum(xs) / len(xs) if xs else 0.0
    pe = 0.0
    for c in range(1, k):
        pe += (int((pm == c).sum()) / n) * (int((tm == c).sum()) / n)
    kappa = (oa - pe) / (1 - pe + 1e-10) if 1 - pe > 1e-10 else 0.0
    print(' '.join(repr(x) for x in [oa, mean(ious), mean(dices), mean(precs), mean(recs), mean(accs), kappa]))
)",
                                               {args});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  std::istringstream lines(res.out);
  for (int i = 0; i < cases; ++i) {
    std::vector<double> expected(7);
    // A short or malformed output line stops the test here instead of comparing against leftover
    // zeros.
    for (auto& x : expected) ASSERT_TRUE(lines >> x);
    expect_metrics(compute_metrics(preds[i], targets[i], classes[i]), expected, "case " + std::to_string(i));
  }
}

}  // namespace
