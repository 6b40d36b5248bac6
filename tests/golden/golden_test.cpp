// Reference fits must reproduce their recorded outputs byte for byte: the boosted cases of the
// Python runner (tests/python/golden/cases.py), fitted here through the library itself on the same
// data with the same parameters, on one worker thread and on eight. Each output is compared with
// the record of this process's C math library variant, in the record file both runners share.
// Where no variant matches the test skips naming the functions that differ, or fails when
// VRN_GOLDEN_MUST_COMPARE is set (a run on a library known to be recorded).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "forest/data.hpp"
#include "forest/fitter.hpp"
#include "golden/libm_fingerprint.hpp"
#include "golden/records.hpp"
#include "golden/sha256.hpp"
#include "model_file/model_file.hpp"
#include "stage_predictor.hpp"
#include "stage_predictor/worker_pool.hpp"

namespace {

using namespace vrn;
using namespace vrn::grid_tensor;

const std::string kSourceDir = VRN_SOURCE_DIR;

constexpr std::size_t kRows = 300;

// The first 300 rows of the diabetes set: every column but the last is a feature, the last is
// the target.
vrn::testing::Problem load_data() {
    const std::string path = kSourceDir + "/examples/data/diabetes.csv";
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) throw std::runtime_error("cannot read " + path);
    const std::size_t cols = static_cast<std::size_t>(std::count(line.begin(), line.end(), ','));
    vrn::testing::Problem d;
    d.cols = cols;
    while (d.rows < kRows && std::getline(in, line)) {
        std::vector<double> row;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');) row.push_back(std::strtod(field.c_str(), nullptr));
        if (row.size() != cols + 1) {
            throw std::runtime_error(path + ": a row of " + std::to_string(row.size()) + " fields");
        }
        d.x.insert(d.x.end(), row.begin(), row.end() - 1);
        d.y.push_back(row.back());
        ++d.rows;
    }
    if (d.rows != kRows) throw std::runtime_error(path + ": fewer than 300 rows");
    return d;
}

// Sum of v[begin, begin + n) in NumPy's pairwise order (blocks of at most 128 in eight running
// sums), so that a centred target is the very one `y - y.mean()` gives the Python runner. NumPy
// sums that way within one buffer of 8192 elements; more rows would need its buffering too.
double pairwise_sum(const std::vector<double>& v, std::size_t begin, std::size_t n) {
    if (n < 8) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += v[begin + i];
        return s;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = v[begin + j];
        std::size_t i = 8;
        for (; i < n - n % 8; i += 8) {
            for (std::size_t j = 0; j < 8; ++j) r[j] += v[begin + i + j];
        }
        double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) s += v[begin + i];
        return s;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    return pairwise_sum(v, begin, half) + pairwise_sum(v, begin + half, n - half);
}

std::vector<double> centred(std::vector<double> y) {
    static_assert(kRows <= 8192);
    const double mean = (0.0 + pairwise_sum(y, 0, y.size())) / static_cast<double>(y.size());
    for (double& v : y) v -= mean;
    return y;
}

// The Python runner's base case: VRN.fit(x, y, 3, n_trees=4, n_iter=8, verbosity=0, seed=7) with
// every other argument at the module's default.
VRNBoostedParams base_params() {
    VRNBoostedParams p = VRNBoostedParams::defaults();
    p.epochs = 3;
    p.decay = 1.0;
    p.seed = 7;
    p.sp_params.n_trees = 4;
    p.sp_params.similarity_threshold = 0.0;
    GridTensorParams& tg = p.sp_params.tg_params;
    tg.n_iter = 8;
    tg.refinement_strategy_params = {.kind = LossKind::L2,
                                     .alpha = 0.0,
                                     .tilt_tau = 0.01,
                                     .tilt_rho = 0.0,
                                     .prior_sample_size = 0.0,
                                     .update_clamp = std::numeric_limits<double>::infinity()};
    tg.split_strategy_params = RandomSplit{.split_try = 10, .colsample_bytree = 0.8, .min_interval_samples = 1};
    return with_log_level(std::move(p), "off");
}

struct Case {
    const char* name;
    bool centred;  // "two": both components fitted; "one": the non-negative target as it is
    void (*adjust)(VRNBoostedParams&);
};

GridTensorParams& tg(VRNBoostedParams& p) { return p.sp_params.tg_params; }

const Case kCases[] = {
    {"random_l2_one", false, [](VRNBoostedParams&) {}},
    {"random_l2_two", true, [](VRNBoostedParams&) {}},
    {"best_split_two", true,
     [](VRNBoostedParams& p) { tg(p).split_strategy_params = BestSplit{.min_interval_samples = 1}; }},
    {"top_k_two", true,
     [](VRNBoostedParams& p) {
         tg(p).split_strategy_params = TopKSplits{.top_k = 3, .must_fill_all_k = false, .min_interval_samples = 1};
     }},
    {"huber_alpha_two", true,
     [](VRNBoostedParams& p) {
         tg(p).refinement_strategy_params.kind = LossKind::Huber;
         tg(p).refinement_strategy_params.alpha = 0.5;
     }},
    {"huber_one", false,
     [](VRNBoostedParams& p) {
         tg(p).refinement_strategy_params.kind = LossKind::Huber;
         tg(p).split_strategy_params = BestSplit{.min_interval_samples = 1};
     }},
    // The Python runner also writes this case's training events; here the fit runs without them,
    // so the same record shows that writing them changes nothing.
    {"trim_decay_two", true,
     [](VRNBoostedParams& p) {
         p.sp_params.similarity_threshold = 0.5;
         p.decay = 0.6;
         p.sp_params.n_trees = 5;
     }},
    {"tilt_rho_two", true,
     [](VRNBoostedParams& p) {
         tg(p).refinement_strategy_params.tilt_rho = 0.3;
         tg(p).split_strategy_params =
             RandomSplit{.split_try = 10, .colsample_bytree = 0.5, .min_interval_samples = 5};
     }},
};

// The record of this process's C math library, or why there is none.
struct Expected {
    const vrn::golden::VariantRecord* record = nullptr;
    std::string variant;
    std::string why_none;
};

const std::map<std::string, vrn::golden::VariantRecord>& records() {
    static const auto variants = vrn::golden::read_records(kSourceDir + "/tests/golden/golden.json");
    return variants;
}

const Expected& expected() {
    static const Expected found = [] {
        const auto& variants = records();
        const auto libm = vrn::golden::libm_fingerprint();
        Expected e;
        for (const auto& [name, rec] : variants) {
            if (rec.libm == libm) {
                e.record = &rec;
                e.variant = name;
                return e;
            }
        }
        std::string differ;
        for (const auto& [name, rec] : variants) {
            std::string fns;
            for (const auto& [fn, digest] : libm) {
                const auto it = rec.libm.find(fn);
                if (it == rec.libm.end() || it->second != digest) fns += (fns.empty() ? "" : ", ") + fn;
            }
            differ += (differ.empty() ? "" : "; ") + name + ": " + fns;
        }
        e.why_none = "outputs not compared: this C math library rounds differently from every recorded variant "
                     "(functions that differ from each: " + differ + ")";
        return e;
    }();
    return found;
}

// VRN_GOLDEN_MUST_COMPARE set to anything but "" or "0": a run where a missing record is a fault.
bool must_compare() {
    const char* text = std::getenv("VRN_GOLDEN_MUST_COMPARE");
    return text != nullptr && *text != '\0' && std::string_view(text) != "0";
}

class ReferenceFit : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

TEST_P(ReferenceFit, OutputsMatchRecordedBytes) {
    const Case& c = kCases[std::get<0>(GetParam())];
    const std::size_t threads = std::get<1>(GetParam());
    const Expected& e = expected();
    if (e.record == nullptr) {
        if (must_compare()) FAIL() << e.why_none;
        GTEST_SKIP() << e.why_none;
    }

    const vrn::testing::Problem d = load_data();
    const std::vector<double> y = c.centred ? centred(d.y) : d.y;
    VRNBoostedParams params = base_params();
    c.adjust(params);
    stage_predictor::resize_worker_pool(threads);
    const MatrixView x = d.view();
    const auto [model, output] = forest::fit_boosted(x, VectorView::of(y), params);

    std::vector<std::uint8_t> pred;
    vrn::golden::append_reals(pred, stage_predictor::predict_boosted(model, x));
    vrn::golden::append_reals(pred, output.y_hat);
    const std::pair<std::string, std::vector<std::uint8_t>> outputs[] = {
        {std::string(c.name) + ".model", model_file::encode_model(model)},
        {std::string(c.name) + ".pred", pred},
    };
    for (const auto& [name, bytes] : outputs) {
        const auto it = e.record->outputs.find(name);
        ASSERT_NE(it, e.record->outputs.end()) << name << " has no record in " << e.variant;
        EXPECT_EQ(bytes.size(), it->second.bytes) << name << " (record " << e.variant << ")";
        EXPECT_EQ(vrn::golden::sha256_hex(bytes), it->second.sha256) << name << " (record " << e.variant << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReferenceFit,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(kCases)),
                                            ::testing::Values<std::size_t>(1, 8)),
                         [](const auto& info) {
                             return std::string(kCases[std::get<0>(info.param)].name) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "_threads";
                         });

// Every boosted case recorded by the Python runner is fitted here too (each has a model output).
TEST(ReferenceCases, EveryRecordedBoostedCaseIsFitted) {
    std::set<std::string> fitted;
    for (const Case& c : kCases) fitted.insert(std::string(c.name) + ".model");
    for (const auto& [name, rec] : records()) {
        std::set<std::string> recorded;
        for (const auto& [output, digest] : rec.outputs) {
            if (output.ends_with(".model")) recorded.insert(output);
        }
        EXPECT_EQ(recorded, fitted) << name;
    }
}

// The fingerprint's own parts, so that a fault in them fails here instead of skipping every fit.
TEST(ReferenceCases, Sha256KnownDigests) {
    const struct {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes leave no room for the length in the first padding block
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // one whole block, then padding alone
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    };
    for (const auto& c : cases) {
        const std::span bytes(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size());
        EXPECT_EQ(vrn::golden::sha256_hex(bytes), c.digest) << c.text.size() << " bytes";
    }
}

TEST(ReferenceCases, PythonRandomDrawsPythonsSequence) {
    vrn::golden::PythonRandom rng(5);
    // random.Random(5).random(), three times
    for (const double expected : {0x1.3eecf89059360p-1, 0x1.7bcb8116f23eep-1, 0x1.97239c6c3047fp-1}) {
        EXPECT_EQ(rng.random(), expected);
    }
}

}  // namespace
