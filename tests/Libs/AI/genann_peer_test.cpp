// genann against a NumPy reference (python3-numpy): networks of several shapes are written with
// genann_write; the reference reads the big-endian file itself, runs the forward pass as matrix
// products and makes backpropagation steps; outputs and weights must agree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Libs/AI/genann.h"
#include "tests/support/TestSupport.h"

using vz::test::RunCommand;
using vz::test::TempWorkDir;
using vz::test::WriteFile;

namespace {

// argv: network file, inputs file (one sample a line: inputs, then desired outputs), rate,
// steps. Prints the forward outputs of every sample with the untrained weights (one line per
// sample), then the weights after `steps` training steps over the samples in turn (one line).
const char* kReference = R"PY(
import struct, sys
import numpy as np
path, samples_path, rate, steps = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
data = open(path, 'rb').read()
version, kind, n_in, layers, hidden, n_out = struct.unpack('>BBIIII', data[:18])
assert version == 1 and kind == 2
sizes = [n_in] + [hidden] * layers + [n_out]
count = sum((sizes[i] + 1) * sizes[i + 1] for i in range(len(sizes) - 1))
w = np.array(struct.unpack('>%dd' % count, data[18:18 + 8 * count]))
assert len(data) == 18 + 8 * count
# One matrix per layer: a row per neuron, column 0 the bias weight (its input is -1).
mats, at = [], 0
for i in range(len(sizes) - 1):
    n = (sizes[i] + 1) * sizes[i + 1]
    mats.append(w[at:at + n].reshape(sizes[i + 1], sizes[i] + 1).copy())
    at += n
def sig(x):
    return np.where(x < -45, 0.0, np.where(x > 45, 1.0, 1.0 / (1.0 + np.exp(-np.clip(x, -45, 45)))))
def forward(x):
    outs = [np.asarray(x, dtype=float)]
    for m in mats:
        outs.append(sig(m @ np.concatenate(([-1.0], outs[-1]))))
    return outs
samples = [list(map(float, line.split())) for line in open(samples_path) if line.strip()]
for s in samples:
    print(' '.join(repr(v) for v in forward(s[:n_in])[-1]))
for k in range(steps):
    s = samples[k % len(samples)]
    outs = forward(s[:n_in])
    target = np.array(s[n_in:])
    deltas = [None] * len(mats)
    deltas[-1] = (target - outs[-1]) * outs[-1] * (1 - outs[-1])
    for l in range(len(mats) - 2, -1, -1):
        deltas[l] = outs[l + 1] * (1 - outs[l + 1]) * (mats[l + 1][:, 1:].T @ deltas[l + 1])
    for l in range(len(mats)):
        mats[l] += rate * np.outer(deltas[l], np.concatenate(([-1.0], outs[l])))
print(' '.join(repr(v) for v in np.concatenate([m.ravel() for m in mats])))
)PY";

// Splits one line of the reference's output at whitespace. An empty line gives an empty vector,
// which the size checks at the call sites catch.
std::vector<double> Numbers(const std::string& line) {
    std::vector<double> v;
    std::istringstream in(line);
    for (std::string word; in >> word;) v.push_back(std::stod(word));
    return v;
}

}  // namespace

// Both sides start from the same weights, because the network is written to disk before genann
// trains it. The forward outputs must be compared first: genann_train changes the weights in
// place, while the reference prints its outputs before its own training.
TEST(genannNumpy, ForwardPassAndTrainingMatchTheMatrixReference) {
    TempWorkDir dir;
    ASSERT_TRUE(WriteFile("reference.py", kReference));
    // The second shape has no hidden layer, so its outputs read the inputs directly: (2 + 1) * 1 =
    // 3 weights. The third has (3 + 1) * 4 + (4 + 1) * 4 + (4 + 1) * 2 = 46, the ones being the
    // bias weights.
    const struct {
        int inputs, layers, hidden, outputs;
        unsigned seed;
    } shapes[] = {{8, 1, 2, 1, 1}, {2, 0, 0, 1, 2}, {3, 2, 4, 2, 3}, {5, 3, 3, 3, 4}, {1, 1, 6, 1, 5}};
    constexpr int kSamples = 6;
    // With 6 samples, 25 steps make four full rounds and then use sample 0 once more, so the
    // wrap-around is covered.
    constexpr int kSteps = 25;
    constexpr double kRate = 0.7;
    for (const auto& s : shapes) {
        SCOPED_TRACE(testing::Message() << s.inputs << "/" << s.layers << "/" << s.hidden << "/" << s.outputs);
        std::srand(s.seed);
        genann* ann = genann_init(s.inputs, s.layers, s.hidden, s.outputs);
        ASSERT_NE(ann, nullptr);
        // Spread the weights beyond +-0.5 so that the sums reach the sigmoid's far ends.
        for (int i = 0; i < ann->total_weights; ++i) ann->weight[i] *= 6.0;
        // Must follow the scaling, or the reference would start from other weights than the
        // network in memory.
        ASSERT_EQ(genann_write(ann, "net.ann"), 0);

        std::vector<std::vector<double>> samples;
        std::string text;
        for (int k = 0; k < kSamples; ++k) {
            std::vector<double> row;
            for (int i = 0; i < s.inputs + s.outputs; ++i) {
                // Inputs spread over -2 to 2, while desired outputs stay within 0 to 1, the range
                // a sigmoid can reach.
                const double v = i < s.inputs ? (std::rand() / 2147483647.0) * 4.0 - 2.0 : std::rand() / 2147483647.0;
                row.push_back(v);
                char buf[40];
                // Seventeen significant digits let a double survive the trip through text
                // unchanged, so both sides compute with identical samples.
                std::snprintf(buf, sizeof(buf), "%.17g ", v);
                text += buf;
            }
            text += "\n";
            samples.push_back(row);
        }
        ASSERT_TRUE(WriteFile("samples.txt", text));
        // Starts as a failure, so a status that was never set cannot pass for success.
        int status = -1;
        // std::to_string writes six decimals, so 0.7 travels as 0.700000 and reads back as the
        // same double. A rate with more decimals would be rounded for the reference but not for
        // genann.
        const std::string out = RunCommand("/usr/bin/python3 reference.py net.ann samples.txt " +
                                               std::to_string(kRate) + " " + std::to_string(kSteps),
                                           &status);
        ASSERT_EQ(status, 0) << out;
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // Six lines of outputs and one of weights make seven.
        ASSERT_EQ(lines.size(), static_cast<size_t>(kSamples + 1)) << out;

        for (int k = 0; k < kSamples; ++k) {
            const double* y = genann_run(ann, samples[k].data());
            const std::vector<double> expected = Numbers(lines[k]);
            ASSERT_EQ(expected.size(), static_cast<size_t>(s.outputs));
            // The tolerance leaves room for rounding, since the matrix products may add the terms
            // in another order.
            for (int j = 0; j < s.outputs; ++j) EXPECT_NEAR(y[j], expected[j], 1e-12) << "sample " << k;
        }
        for (int k = 0; k < kSteps; ++k) {
            // Weights change after each sample, so the order matters and has to match the
            // reference's own modulo.
            const std::vector<double>& row = samples[k % kSamples];
            // A row holds the inputs followed by the desired outputs, so the targets begin at
            // index s.inputs; for the first shape that is index 8 of 9 values.
            genann_train(ann, row.data(), row.data() + s.inputs, kRate);
        }
        // The last line lists the trained weights layer by layer and neuron by neuron, bias first,
        // which is the order the reference read them in from the file.
        const std::vector<double> weights = Numbers(lines[kSamples]);
        ASSERT_EQ(weights.size(), static_cast<size_t>(ann->total_weights));
        // Looser than the forward check, because rounding differences build up over the 25 steps.
        for (int i = 0; i < ann->total_weights; ++i) EXPECT_NEAR(ann->weight[i], weights[i], 1e-10) << "weight " << i;
        genann_free(ann);
    }
}
