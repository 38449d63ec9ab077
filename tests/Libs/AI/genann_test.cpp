// genann: network sizes and their layout in one allocation, the activations, a forward pass and
// a training step on hand-set weights, learning XOR, copies, the network file written and read
// back, every refusal of the reader (also before anything is allocated) and the printer.
#include "Libs/AI/genann.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/WAllocator.h"
#include "tests/support/TestSupport.h"

using vz::test::CaptureStdout;
using vz::test::InChildWithFileSizeLimit;
using vz::test::ReadFile;
using vz::test::TempWorkDir;
using vz::test::WriteFile;

namespace {

// Owns one network and gives it back in the destructor, so an ASSERT that leaves a test early
// still frees it. Copying is deleted because two owners of one pointer would free it twice.
struct Net {
    genann* ann;
    explicit Net(genann* a) : ann(a) {}
    ~Net() { genann_free(ann); }
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;
};

double Sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

std::string BigEndian32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Builds the 18 bytes in front of the weights: 2 single bytes and 4 x 4 bytes of sizes. Nothing is
// checked here, so a test can state sizes that the reader must refuse.
std::string Header(uint8_t version, uint8_t type, uint32_t inputs, uint32_t layers, uint32_t hidden, uint32_t outputs) {
    return std::string{static_cast<char>(version), static_cast<char>(type)} + BigEndian32(inputs) +
           BigEndian32(layers) + BigEndian32(hidden) + BigEndian32(outputs);
}

// Takes the bits through memcpy, as reading a double through an integer pointer is undefined, and
// shifts them out from the top, which does not depend on the host's byte order. 0.375 becomes 3F
// D8 and six zero bytes.
std::string BigEndianDouble(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    std::string s;
    for (int i = 7; i >= 0; --i) s += static_cast<char>(bits >> (i * 8));
    return s;
}

}  // namespace

// Each neuron behind the inputs has a bias and one weight per neuron of the layer before it, so
// with hidden layers weights = (inputs + 1) x hidden + (layers - 1) x (hidden + 1) x hidden +
// (hidden + 1) x outputs. Neurons count the inputs too: 3 + 2 x 4 + 2 = 13 in the fourth row.
TEST(genann, SizesFollowTheLayersAndRefuseWhatCannotBeANetwork) {
    const struct {
        int inputs, layers, hidden, outputs;
        int weights, neurons;  // -1: refused
    } cases[] = {
        {8, 1, 2, 1, 21, 11},   // (8 + 1) x 2 + (2 + 1) x 1
        {2, 0, 0, 1, 3, 3},     // no hidden layer: (2 + 1) x 1
        {2, 0, 7, 1, 3, 3},     // without hidden layers their size does not count
        {3, 2, 4, 2, 46, 13},   // 4 x 4 + 5 x 4 + 5 x 2
        {1, 3, 1, 1, 8, 5},
        {2, 1, 0, 1, -1, -1},   // a hidden layer of no neurons
        {0, 1, 1, 1, -1, -1},
        {1, -1, 1, 1, -1, -1},
        {1, 1, 1, 0, -1, -1},
        {100000, 1, 100000, 1, -1, -1},  // 10^10 weights: not addressable
        {1, 70000, 70000, 1, -1, -1},
        {2147483647, 0, 0, 2, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inputs << "/" << c.layers << "/" << c.hidden << "/" << c.outputs);
        // -7 is no result in the table, so finding it again shows that a refusal left the output
        // untouched.
        int weights = -7, neurons = -7;
        const int rc = genann_sizes(c.inputs, c.layers, c.hidden, c.outputs, &weights, &neurons);
        if (c.weights < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(weights, -7);
            EXPECT_EQ(genann_init(c.inputs, c.layers, c.hidden, c.outputs), nullptr);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(weights, c.weights);
        EXPECT_EQ(neurons, c.neurons);
        Net n(genann_init(c.inputs, c.layers, c.hidden, c.outputs));
        ASSERT_NE(n.ann, nullptr);
        EXPECT_EQ(n.ann->total_weights, c.weights);
        EXPECT_EQ(n.ann->total_neurons, c.neurons);
        EXPECT_EQ(n.ann->inputs, c.inputs);
        EXPECT_EQ(n.ann->hidden_layers, c.layers);
        EXPECT_EQ(n.ann->outputs, c.outputs);
        EXPECT_EQ(n.ann->activation_hidden, &genann_act_sigmoid);
        EXPECT_EQ(n.ann->activation_output, &genann_act_sigmoid);
        // One allocation: the arrays follow each other after the header.
        const auto* header = reinterpret_cast<const unsigned char*>(n.ann);
        const auto* weights0 = reinterpret_cast<const unsigned char*>(n.ann->weight);
        // The weights start right behind the struct or at the next address aligned for a double,
        // so the gap is smaller than alignof(double).
        EXPECT_GE(weights0, header + sizeof(genann));
        EXPECT_LT(weights0, header + sizeof(genann) + alignof(double));
        // output has a slot for each neuron, inputs included, while delta has none for the inputs.
        // In the first row output starts at weight + 21, delta at output + 11, and the last delta
        // index is 11 - 8 - 1 = 2.
        EXPECT_EQ(n.ann->output, n.ann->weight + c.weights);
        EXPECT_EQ(n.ann->delta, n.ann->output + c.neurons);
        // Every array element is addressable (AddressSanitizer checks the ends).
        n.ann->delta[c.neurons - c.inputs - 1] = 1.0;
        n.ann->weight[0] = 1.0;
    }
}

TEST(genann, RandomWeightsComeFromTheLibraryGeneratorInOrder) {
    std::srand(1501);
    Net n(genann_init(3, 1, 2, 1));
    ASSERT_NE(n.ann, nullptr);
    // The same seed restarts the sequence, so the loop draws the very numbers that genann_init
    // drew: (3 + 1) x 2 + (2 + 1) x 1 = 11 of them, in weight order.
    std::srand(1501);
    for (int i = 0; i < n.ann->total_weights; ++i) {
        // The comparison is exact because the arithmetic is the same. A draw of 0 gives -0.5 and
        // one of 2147483647 gives 0.5, so both ends of the range are possible.
        const double expected = static_cast<double>(std::rand()) / 2147483647.0 - 0.5;
        EXPECT_EQ(n.ann->weight[i], expected) << i;
        EXPECT_GE(n.ann->weight[i], -0.5);
        EXPECT_LE(n.ann->weight[i], 0.5);
    }
    // An allocation that fails gives no network.
    WAllocator_FailAfter(1);
    EXPECT_EQ(genann_init(3, 1, 2, 1), nullptr);
    WAllocator_FailAfter(0);
}

// The threshold is strict: 0.0 gives 0, while 1e-300 already gives 1. The sigmoid's cut-off shows
// only on the low side, since Sigmoid(45) already rounds to 1.0 in a double.
TEST(genann, Activations) {
    const struct {
        double x, sigmoid, linear, threshold;
    } cases[] = {
        {0.0, 0.5, 0.0, 0.0},
        {-46.0, 0.0, -46.0, 0.0},
        {46.0, 1.0, 46.0, 1.0},
        {-45.0, Sigmoid(-45.0), -45.0, 0.0},  // the cut-off is beyond 45 only
        {45.0, Sigmoid(45.0), 45.0, 1.0},
        {1.0, Sigmoid(1.0), 1.0, 1.0},
        {-2.5, Sigmoid(-2.5), -2.5, 0.0},
        {1e-300, 0.5, 1e-300, 1.0},
    };
    Net n(genann_init(1, 0, 0, 1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(genann_act_sigmoid(n.ann, c.x), c.sigmoid);
        EXPECT_EQ(genann_act_linear(n.ann, c.x), c.linear);
        EXPECT_EQ(genann_act_threshold(n.ann, c.x), c.threshold);
        EXPECT_EQ(genann_act_hidden_indirect(n.ann, c.x), c.sigmoid);
        // An output activation that differs from the hidden one shows that the indirect call
        // follows the network's own pointer.
        n.ann->activation_output = genann_act_threshold;
        EXPECT_EQ(genann_act_output_indirect(n.ann, c.x), c.threshold);
        n.ann->activation_output = genann_act_sigmoid;
    }
    // 1 / (1 + e^45) is about 2.9e-20: tiny, but not the 0 that -46 gives.
    EXPECT_NE(genann_act_sigmoid(n.ann, -45.0), 0.0);
}

TEST(genann, ARunReadsEachNeuronsBiasAsMinusOneAndThePreviousLayerInOrder) {
    // 2 inputs, one hidden layer of 2, one output; the weights, neuron by neuron: bias first.
    Net n(genann_init(2, 1, 2, 1));
    // Three weights for each of the three neurons behind the inputs. With the input below, hidden
    // 1 sums -0.5 + 0.3 + 1.4 = 1.2 and hidden 2 sums 0.25 + 0.225 - 0.35 = 0.125.
    const double w[9] = {0.5, 1.0, -2.0,    // hidden 1
                         -0.25, 0.75, 0.5,  // hidden 2
                         0.1, 2.0, -1.5};   // output
    std::memcpy(n.ann->weight, w, sizeof(w));
    const double x[2] = {0.3, -0.7};
    // The result points into the network's own output array, so a later run on the same network
    // overwrites it.
    const double* out = genann_run(n.ann, x);
    const double h1 = Sigmoid(-0.5 + 1.0 * 0.3 - 2.0 * -0.7);
    const double h2 = Sigmoid(0.25 + 0.75 * 0.3 + 0.5 * -0.7);
    EXPECT_DOUBLE_EQ(*out, Sigmoid(-0.1 + 2.0 * h1 - 1.5 * h2));
    EXPECT_EQ(out, n.ann->output + 4) << "the output lies behind the inputs and the hidden layer";
    EXPECT_EQ(n.ann->output[0], 0.3);
    EXPECT_EQ(n.ann->output[1], -0.7);
    EXPECT_DOUBLE_EQ(n.ann->output[2], h1);
    EXPECT_DOUBLE_EQ(n.ann->output[3], h2);

    // Without hidden layers the output reads the inputs.
    Net flat(genann_init(2, 0, 0, 1));
    const double v[3] = {0.2, 0.5, 1.0};
    std::memcpy(flat.ann->weight, v, sizeof(v));
    EXPECT_DOUBLE_EQ(*genann_run(flat.ann, x), Sigmoid(-0.2 + 0.5 * 0.3 + 1.0 * -0.7));
}

TEST(genann, ATrainingStepMovesEveryWeightAlongItsDelta) {
    // A linear output without hidden layers: delta = desired - o, bias weight -= rate x delta,
    // the others += rate x delta x input.
    Net lin(genann_init(2, 0, 0, 1));
    lin.ann->activation_output = genann_act_linear;
    const double w[3] = {1.0, 2.0, -1.0};
    std::memcpy(lin.ann->weight, w, sizeof(w));
    const double x[2] = {0.5, 2.0};
    const double desired = 3.0;
    const double o = -1.0 + 2.0 * 0.5 - 1.0 * 2.0;  // -2
    genann_train(lin.ann, x, &desired, 0.1);
    const double d = desired - o;  // 5
    // The bias input is -1, which turns the sign of its step: 1.0 - 0.5 = 0.5. The other two go to
    // 2.0 + 0.25 = 2.25 and -1.0 + 1.0 = 0.
    EXPECT_DOUBLE_EQ(lin.ann->weight[0], 1.0 - 0.1 * d);
    EXPECT_DOUBLE_EQ(lin.ann->weight[1], 2.0 + 0.1 * d * 0.5);
    EXPECT_DOUBLE_EQ(lin.ann->weight[2], -1.0 + 0.1 * d * 2.0);

    // A sigmoid network with a hidden layer: the deltas by hand.
    Net n(genann_init(1, 1, 1, 1));
    const double v[4] = {0.2, 0.4, -0.3, 0.8};  // hidden: bias, x; output: bias, h
    std::memcpy(n.ann->weight, v, sizeof(v));
    const double in = 1.5, target = 0.9, rate = 0.5;
    const double h = Sigmoid(-0.2 + 0.4 * in);
    const double y = Sigmoid(0.3 + 0.8 * h);
    // y x (1 - y) is the slope of the sigmoid at y. Here h is about 0.599, y about 0.686 and dy
    // about 0.046.
    const double dy = (target - y) * y * (1 - y);
    const double dh = h * (1 - h) * dy * 0.8;  // with the output weight before the step
    genann_train(n.ann, &in, &target, rate);
    EXPECT_DOUBLE_EQ(n.ann->weight[0], 0.2 - rate * dh);
    EXPECT_DOUBLE_EQ(n.ann->weight[1], 0.4 + rate * dh * in);
    EXPECT_DOUBLE_EQ(n.ann->weight[2], -0.3 - rate * dy);
    EXPECT_DOUBLE_EQ(n.ann->weight[3], 0.8 + rate * dy * h);
    // The deltas stay readable after the step. The array has no slot for the input, so index 0 is
    // the hidden neuron and index 1 the output.
    EXPECT_DOUBLE_EQ(n.ann->delta[0], dh);
    EXPECT_DOUBLE_EQ(n.ann->delta[1], dy);
}

// A single layer cannot separate XOR, so passing needs the error to reach the hidden weights as
// well. The fixed seed makes the start weights repeatable with a given C library.
TEST(genann, LearnsXor) {
    std::srand(7);
    Net n(genann_init(2, 1, 4, 1));
    const double inputs[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    const double outputs[4] = {0, 1, 1, 0};
    for (int epoch = 0; epoch < 4000; ++epoch)
        for (int i = 0; i < 4; ++i) genann_train(n.ann, inputs[i], &outputs[i], 3.0);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(*genann_run(n.ann, inputs[i]), outputs[i], 0.1) << i;
}

TEST(genann, ACopyIsOneIndependentAllocationThatAnswersTheSame) {
    std::srand(3);
    Net a(genann_init(3, 2, 3, 2));
    const auto before = WAllocator_GetStats();
    Net b(genann_copy(a.ann));
    ASSERT_NE(b.ann, nullptr);
    EXPECT_EQ(WAllocator_GetStats().allocations - before.allocations, 1u);
    // The copy's weight pointer must lie at the same byte offset from its own struct as in the
    // original; a pointer copied unchanged would still lead into the original's block.
    EXPECT_EQ(b.ann->weight, reinterpret_cast<double*>(reinterpret_cast<unsigned char*>(b.ann) +
                                                         (reinterpret_cast<unsigned char*>(a.ann->weight) -
                                                          reinterpret_cast<unsigned char*>(a.ann))));
    const double x[3] = {0.1, 0.9, -0.4};
    // Both calls return the same address and leave the same values there, so they form a valid
    // range whichever runs first. The vector keeps the outputs when later runs overwrite the
    // array.
    const std::vector<double> outA(genann_run(a.ann, x), genann_run(a.ann, x) + 2);
    const std::vector<double> outB(genann_run(b.ann, x), genann_run(b.ann, x) + 2);
    EXPECT_EQ(outA, outB);
    b.ann->weight[0] += 1.0;
    EXPECT_NE(a.ann->weight[0], b.ann->weight[0]);
    EXPECT_EQ(std::vector<double>(genann_run(a.ann, x), genann_run(a.ann, x) + 2), outA);
    WAllocator_FailAfter(1);
    EXPECT_EQ(genann_copy(a.ann), nullptr);
    WAllocator_FailAfter(0);
}

TEST(genann, AWrittenNetworkReadsBackTheSameInItsBigEndianFile) {
    TempWorkDir dir;
    std::srand(11);
    Net a(genann_init(8, 1, 2, 1));
    ASSERT_EQ(genann_write(a.ann, "net.ann"), 0);
    const std::string bytes = ReadFile("net.ann");
    ASSERT_EQ(bytes.size(), 18u + 8u * 21u);
    EXPECT_EQ(bytes.substr(0, 18), Header(1, 2, 8, 1, 2, 1));
    for (int i = 0; i < 21; ++i) EXPECT_EQ(bytes.substr(18 + 8 * i, 8), BigEndianDouble(a.ann->weight[i])) << i;

    genann* read = nullptr;
    ASSERT_EQ(genann_read(&read, "net.ann"), 0);
    Net b(read);
    EXPECT_EQ(std::memcmp(a.ann->weight, b.ann->weight, sizeof(double) * 21), 0);
    const double x[8] = {1, 0.5, -3, 2, 0, 0.25, 7, -1};
    const double outA = *genann_run(a.ann, x);
    EXPECT_EQ(*genann_run(b.ann, x), outA);

    // Writing again replaces the file whole.
    Net c(genann_init(2, 0, 0, 1));
    // The new file has 18 + 24 = 42 bytes; leftovers of the 186 before would make it longer.
    ASSERT_EQ(genann_write(c.ann, "net.ann"), 0);
    EXPECT_EQ(ReadFile("net.ann").size(), 18u + 8u * 3u);
}

TEST(genann, TheReaderRefusesBadFilesWithItsCodesAndAllocatesNothingForThem) {
    TempWorkDir dir;
    const std::string weights21(8 * 21, '\0');
    const struct {
        const char* what;
        std::string content;
        // -1 stands for the version, -2 for the type, -3 for the sizes and -99 for a file that
        // ends too soon. The file with the single byte 2 gives -1, not -99, so the version is
        // judged before the next byte is needed.
        int rc;
        const char* line;  // the start of the printed failure, "" for none
    } cases[] = {
        {"version 2", Header(2, 2, 8, 1, 2, 1) + weights21, -1, ""},
        {"only a version byte of 2", std::string(1, '\x02'), -1, ""},
        {"type 3", Header(1, 3, 8, 1, 2, 1) + weights21, -2, ""},
        {"no inputs", Header(1, 2, 0, 1, 2, 1), -3, ""},
        {"a hidden layer of no neurons", Header(1, 2, 8, 1, 0, 1), -3, ""},
        {"sizes beyond the int range", Header(1, 2, 0xFFFFFFFFu, 1, 2, 1), -3, ""},
        {"an unused hidden size beyond the int range", Header(1, 2, 2, 0, 0x80000000u, 1) + weights21, -3, ""},
        {"sizes that are not addressable", Header(1, 2, 100000, 1, 100000, 1), -3, ""},
        // 1025 x 1024 + 1025 x 1 weights: one network beyond what the reader takes.
        {"a network beyond the reader's cap", Header(1, 2, 1024, 1, 1024, 1) + weights21, -3, ""},
        {"an empty file", "", -99, "ASSERT_FILE_IO_ERROR: File_ReadUInt8 failed at Libs/AI/genann.cpp:"},
        {"a cut header", Header(1, 2, 8, 1, 2, 1).substr(0, 9),
         -99, "ASSERT_FILE_IO_ERROR: File_ReadUInt32 failed at Libs/AI/genann.cpp:"},
        {"weights missing", Header(1, 2, 8, 1, 2, 1) + weights21.substr(0, 8 * 20),
         -99, "ASSERT_FILE_IO_ERROR: File_ReadDouble failed at Libs/AI/genann.cpp:"},
        {"a large network stated in a small file", Header(1, 2, 500, 2, 500, 1) + weights21,
         -99, "ASSERT_FILE_IO_ERROR: File_ReadDouble failed at Libs/AI/genann.cpp:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteFile("bad.ann", c.content));
        // A marker that is never dereferenced; starting from null would not tell an untouched
        // pointer from one that was reset.
        genann* ann = reinterpret_cast<genann*>(0x1);
        CaptureStdout out;
        const auto before = WAllocator_GetStats();
        const int rc = genann_read(&ann, "bad.ann");
        const auto after = WAllocator_GetStats();
        const std::string text = out.Stop();
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(after.live, before.live);
        if (c.rc != -99) {
            EXPECT_EQ(after.allocations, before.allocations);
        }
        EXPECT_EQ(ann, reinterpret_cast<genann*>(0x1)) << "no network is handed out";
        if (*c.line) {
            // rfind at position 0 tests for a prefix. What follows the colon is left open, up to
            // the function name checked next.
            EXPECT_EQ(text.rfind(c.line, 0), 0u) << text;
            EXPECT_NE(text.find(" (genann_read)\n"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "");
        }
    }
    // A large network stated in a small file is refused before its allocation.
    ASSERT_TRUE(WriteFile("bad.ann", Header(1, 2, 500, 2, 500, 1) + weights21));
    genann* ann = nullptr;
    {
        CaptureStdout quiet;
        const auto before = WAllocator_GetStats();
        const int rc = genann_read(&ann, "bad.ann");
        const auto after = WAllocator_GetStats();
        EXPECT_EQ(rc, -99);
        // The header asks for 501 x 500 x 2 + 501 = 501501 weights, over 4 MB. That is below the
        // reader's cap, so the refusal is -99 and not the -3 of bad sizes.
        EXPECT_EQ(after.allocations, before.allocations);
    }

    // The largest network the reader takes: 1024 x 1023 + 1024 x 1 weights, read whole.
    {
        // The sum is 1024 x 1024 = 1048576, exactly the cap; the refused row in the table has 1025
        // x 1025 = 1050625.
        std::string big = Header(1, 2, 1023, 1, 1023, 1) + std::string(8u * GENANN_READ_MAX_WEIGHTS, '\0');
        // Weight 7 starts at byte 18 + 56 = 74. One non-zero value among zeros shows that weights
        // land at their own index.
        big.replace(18 + 8 * 7, 8, BigEndianDouble(0.375));
        ASSERT_TRUE(WriteFile("big.ann", big));
        genann* read = nullptr;
        ASSERT_EQ(genann_read(&read, "big.ann"), 0);
        Net b(read);
        EXPECT_EQ(b.ann->total_weights, GENANN_READ_MAX_WEIGHTS);
        EXPECT_EQ(b.ann->weight[7], 0.375);
    }

    // A file that cannot be opened.
    CaptureStdout out;
    EXPECT_EQ(genann_read(&ann, "missing.ann"), -99);
    const std::string text = out.Stop();
    EXPECT_NE(text.find("ASSERT_FILE_OPEN_ERROR: File_Open failed at Libs/AI/genann.cpp:"), std::string::npos)
        << text;
    EXPECT_NE(text.find(" (genann_read)\n"), std::string::npos);
}

TEST(genann, TheWriterReportsFilesItCannotCreateOrFill) {
    TempWorkDir dir;
    // 9 x 50 + 3 x 51 x 50 + 51 x 2 = 8202 weights make a file of 65634 bytes, far more than the
    // 100 allowed below.
    Net n(genann_init(8, 4, 50, 2));
    {
        CaptureStdout out;
        EXPECT_EQ(genann_write(n.ann, "no/such/folder/net.ann"), -99);
        EXPECT_EQ(out.Stop().rfind("ASSERT_FILE_OPEN_ERROR: File_ReplaceBegin failed at Libs/AI/genann.cpp:", 0), 0u);
    }
    // A medium that takes only 100 bytes: the write fails and no file is left behind.
    const int rc = InChildWithFileSizeLimit(100, [&] {
        CaptureStdout out;
        const int r = genann_write(n.ann, "full.ann");
        const std::string text = out.Stop();
        // The outcome leaves the child as a number: 5 for a wrong message, 6 for a wrong code, 0
        // for success.
        if (text.find("ASSERT_FILE_IO_ERROR: ") != 0 || text.find(" (genann_write)\n") == std::string::npos) return 5;
        return r == -99 ? 0 : 6;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(vz::test::FileExists("full.ann"));
}

TEST(genann, PrintShowsTheSizesAndTheSumOfTheWeights) {
    Net n(genann_init(2, 1, 3, 1));
    // There are 3 x 3 + 4 x 1 = 13 weights. Multiples of 0.125 are exact in binary, so the sum
    // carries no rounding into the printed text.
    for (int i = 0; i < n.ann->total_weights; ++i) n.ann->weight[i] = 0.125 * i;  // sum 0.125 x 78
    CaptureStdout out;
    genann_print(n.ann);
    const std::string rule(48, '-');
    EXPECT_EQ(out.Stop(),
              rule + "\r\nInputs: 2, Hidden layers: 1, Hidden: 3, Outputs: 1\r\nADDED: 9.75\r\n" + rule + "\r\n");
}
