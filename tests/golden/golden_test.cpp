// Reference fits must reproduce their recorded outputs byte for byte: the boosted cases of the
// Python runner (tests/python/golden/cases.py), fitted here through the library itself on the same
// data with the same parameters, on one worker thread and on eight. Each output is compared with
// the record of this process's C math library variant, in the record file both runners share.
// Where no variant matches the test skips naming the functions that differ, or fails when
// VRN_GOLDEN_MUST_COMPARE is set (a run on a library known to be recorded).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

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

struct Data {
    std::vector<double> x;  // row-major
    std::vector<double> y;
    std::size_t rows = 0, cols = 0;
};

// The first 300 rows of the diabetes set: every column but the last is a feature, the last is
// the target.
Data load_data() {
    std::ifstream in(kSourceDir + "/examples/data/diabetes.csv");
    if (!in) throw std::runtime_error("cannot open examples/data/diabetes.csv");
    Data d;
    std::string line;
    std::getline(in, line);  // header
    while (d.rows < 300 && std::getline(in, line)) {
        std::vector<double> row;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');) row.push_back(std::strtod(field.c_str(), nullptr));
        d.cols = row.size() - 1;
        d.x.insert(d.x.end(), row.begin(), row.end() - 1);
        d.y.push_back(row.back());
        ++d.rows;
    }
    return d;
}

// Sum of v[begin, begin + n) in NumPy's pairwise order (blocks of at most 128 in eight running
// sums), so that a centred target is the very one `y - y.mean()` gives the Python runner.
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
    tg.refinement_strategy_params = {LossKind::L2, 0.0, 0.01, 0.0, 0.0, std::numeric_limits<double>::infinity()};
    tg.split_strategy_params = RandomSplit{10, 0.8, 1, 0.0, 0.0};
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
    {"best_split_two", true, [](VRNBoostedParams& p) { tg(p).split_strategy_params = BestSplit{1, 0.0, 0.0}; }},
    {"top_k_two", true,
     [](VRNBoostedParams& p) { tg(p).split_strategy_params = TopKSplits{3, false, 1, 0.0, 0.0}; }},
    {"huber_alpha_two", true,
     [](VRNBoostedParams& p) {
         tg(p).refinement_strategy_params.kind = LossKind::Huber;
         tg(p).refinement_strategy_params.alpha = 0.5;
     }},
    {"huber_one", false,
     [](VRNBoostedParams& p) {
         tg(p).refinement_strategy_params.kind = LossKind::Huber;
         tg(p).split_strategy_params = BestSplit{1, 0.0, 0.0};
     }},
    {"trim_decay_two", true,
     [](VRNBoostedParams& p) {
         p.sp_params.similarity_threshold = 0.5;
         p.decay = 0.6;
         p.sp_params.n_trees = 5;
     }},
    {"tilt_rho_two", true,
     [](VRNBoostedParams& p) {
         tg(p).refinement_strategy_params.tilt_rho = 0.3;
         tg(p).split_strategy_params = RandomSplit{10, 0.5, 5, 0.0, 0.0};
     }},
};

void append_reals(std::vector<std::uint8_t>& out, const std::vector<double>& values) {
    const std::size_t at = out.size();
    out.resize(at + values.size() * sizeof(double));
    if (!values.empty()) std::memcpy(out.data() + at, values.data(), values.size() * sizeof(double));
}

// The record of this process's C math library, or why there is none.
struct Expected {
    const vrn::golden::VariantRecord* record = nullptr;
    std::string variant;
    std::string why_none;
};

const Expected& expected() {
    static const auto variants = vrn::golden::read_records(kSourceDir + "/tests/golden/golden.json");
    static const Expected found = [] {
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

class ReferenceFit : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

TEST_P(ReferenceFit, OutputsMatchRecordedBytes) {
    const Case& c = kCases[std::get<0>(GetParam())];
    const std::size_t threads = std::get<1>(GetParam());
    const Expected& e = expected();
    if (e.record == nullptr) {
        if (std::getenv("VRN_GOLDEN_MUST_COMPARE") != nullptr) FAIL() << e.why_none;
        GTEST_SKIP() << e.why_none;
    }

    const Data d = load_data();
    const std::vector<double> y = c.centred ? centred(d.y) : d.y;
    VRNBoostedParams params = base_params();
    c.adjust(params);
    stage_predictor::resize_worker_pool(threads);
    const MatrixView x = MatrixView::row_major(d.x.data(), d.rows, d.cols);
    const auto [model, output] = forest::fit_boosted(x, VectorView::of(y), params);

    std::vector<std::uint8_t> pred;
    append_reals(pred, stage_predictor::predict_boosted(model, x));
    append_reals(pred, output.y_hat);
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

TEST(Sha256, KnownDigests) {
    const std::string abc = "abc";
    // Two padding blocks: 56 bytes leave no room for the length in the first.
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const auto digest = [](const std::string& s) {
        return vrn::golden::sha256_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    };
    EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest(two_blocks), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
