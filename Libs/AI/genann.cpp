/*
 * Computes, trains, copies and stores feed-forward networks. genann_init and genann_read both pass
 * their sizes through genann_sizes, so the int counts and pointer arithmetic elsewhere rely on the
 * limits checked there. A training step starts with genann_run, whose results stay in the
 * network's output array, then derives the deltas and finally the weight changes from them. A run
 * therefore writes into the network even through a const pointer, so two threads must not run the
 * same one at once. Reading builds a network with genann_init and then overwrites its random
 * weights.
 */
#include "Libs/AI/genann.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/WAllocator.h"
#include "core/util/File.h"

namespace {

constexpr uint8_t kVersion = 1;
constexpr uint8_t kType = 2;
// The bytes before the first weight: two single bytes and four 32-bit sizes, 2 + 4 * 4 = 18.
constexpr int64_t kHeaderBytes = 18;
constexpr const char* kSource = "Libs/AI/genann.cpp";

// The header, rounded up so that the double arrays after it stay aligned.
constexpr size_t kHeaderSize = (sizeof(genann) + alignof(double) - 1) / alignof(double) * alignof(double);

// Outputs need one double per neuron and deltas one per neuron except the inputs, hence twice the
// neurons less the inputs. With 2 inputs, one hidden layer of 3 and 1 output there are 13 weights
// and 6 neurons, so 13 + 12 - 2 = 23 doubles follow the header. It reads only the counts, so it
// also works on a header that has no arrays yet.
size_t AllocationSize(const genann* ann) {
    return kHeaderSize +
           sizeof(double) * (static_cast<size_t>(ann->total_weights) + static_cast<size_t>(ann->total_neurons) * 2 -
                             static_cast<size_t>(ann->inputs));
}

// Sets the three array pointers into the allocation that begins with the header.
void PointArrays(genann* ann) {
    // The pointers are absolute addresses into this very block, so they must be set again whenever
    // the header's bytes arrive from elsewhere, as in genann_init and genann_copy.
    auto* base = reinterpret_cast<double*>(reinterpret_cast<unsigned char*>(ann) + kHeaderSize);
    ann->weight = base;
    ann->output = ann->weight + ann->total_weights;
    ann->delta = ann->output + ann->total_neurons;
}

// The neurons of the layer before `layer` (0 = the first hidden layer, or the output layer
// without hidden layers): how many, and where their outputs start.
int PreviousCount(const genann* ann, int layer) { return layer == 0 ? ann->inputs : ann->hidden; }
const double* PreviousOutputs(const genann* ann, int layer) {
    // The inputs sit at the start of the output array, so layer 0 reads from there. With 2 inputs
    // and hidden layers of 3, layer 2 reads the outputs of layer 1 at 2 + 1 * 3 = 5.
    return layer == 0 ? ann->output : ann->output + ann->inputs + static_cast<size_t>(layer - 1) * ann->hidden;
}
// The first weight of a layer (hidden layers 0 .. hidden_layers - 1, then the output layer).
double* LayerWeights(const genann* ann, int layer) {
    // Layer 0 has to leave early: below, layer - 1 would turn into a huge size_t. For 2 inputs and
    // hidden layers of 3, layer 1 starts at weight 3 * 3 = 9 and layer 2 at 9 + 4 * 3 = 21.
    if (layer == 0) return ann->weight;
    return ann->weight + static_cast<size_t>(ann->inputs + 1) * ann->hidden +
           static_cast<size_t>(layer - 1) * (ann->hidden + 1) * ann->hidden;
}

}  // namespace

// The step text, the source, the line and the function of a failed file step, and -99.
#define GENANN_FILE_FAIL(kind, step, function)                                                         \
    do {                                                                                               \
        std::printf("ASSERT_FILE_" kind "_ERROR: %s failed at %s:%d (%s)\n", step, kSource, __LINE__, \
                    function);                                                                         \
        return -99;                                                                                    \
    } while (0)

int genann_sizes(int inputs, int hidden_layers, int hidden, int outputs, int* total_weights, int* total_neurons) {
    // Without hidden layers the value of hidden is not looked at, because every use of it is then
    // multiplied by zero layers or skipped.
    if (hidden_layers < 0 || inputs < 1 || outputs < 1 || (hidden_layers > 0 && hidden < 1)) return -1;
    const int64_t in = inputs, layers = hidden_layers, h = hidden, out = outputs;
    // Each term stays below 2^31 x 2^31, so nothing here overflows 64 bits before the checks.
    int64_t weights = 0;
    int64_t neurons = in + out;
    if (layers == 0) {
        weights = (in + 1) * out;
    } else {
        // Each product is held to the int range before the sum is formed, which keeps (layers - 1)
        // * ((h + 1) * h) below 2^62. A hidden size of 46341 already fails, since 46342 * 46341 is
        // above 2147483647.
        if ((in + 1) * h > INT_MAX || (h + 1) * h > INT_MAX || (h + 1) * out > INT_MAX || layers * h > INT_MAX)
            return -1;
        // Each neuron has one weight more than the layer before it has neurons, for the bias. For
        // 2 inputs, one hidden layer of 3 and 1 output this gives 3 * 3 + 0 + 4 * 1 = 13.
        weights = (in + 1) * h + (layers - 1) * ((h + 1) * h) + (h + 1) * out;
        neurons += layers * h;
    }
    // The whole allocation must be addressable, on a 32-bit board too.
    const int64_t doubles = weights + neurons * 2 - in;
    if (weights > INT_MAX || neurons > INT_MAX || doubles > static_cast<int64_t>((SIZE_MAX - kHeaderSize) / 8))
        return -1;
    // Either result pointer may be null, and a refused network leaves both targets untouched.
    if (total_weights) *total_weights = static_cast<int>(weights);
    if (total_neurons) *total_neurons = static_cast<int>(neurons);
    return 0;
}

genann* genann_init(int inputs, int hidden_layers, int hidden, int outputs) {
    int weights = 0, neurons = 0;
    if (genann_sizes(inputs, hidden_layers, hidden, outputs, &weights, &neurons) != 0) return nullptr;
    // The counts are gathered in a local header first, because AllocationSize needs them before
    // there is a block to put them in.
    genann shape{};
    shape.inputs = inputs;
    shape.hidden_layers = hidden_layers;
    shape.hidden = hidden;
    shape.outputs = outputs;
    shape.total_weights = weights;
    shape.total_neurons = neurons;
    const size_t size = AllocationSize(&shape);
    auto* ann = static_cast<genann*>(WAllocator_Calloc(1, size));
    if (!ann) return nullptr;
    *ann = shape;
    ann->activation_hidden = genann_act_sigmoid;
    ann->activation_output = genann_act_sigmoid;
    // This must follow the copy of the local header, whose array pointers are null, and come
    // before genann_randomize, which writes through ann->weight.
    PointArrays(ann);
    genann_randomize(ann);
    return ann;
}

void genann_randomize(genann* ann) {
    // Takes one rand() value per weight, so the weights repeat for the same seed and the same
    // sizes. They span -0.5 to 0.5 where RAND_MAX is 2147483647.
    for (int i = 0; i < ann->total_weights; ++i)
        ann->weight[i] = static_cast<double>(std::rand()) / 2147483647.0 - 0.5;
}

const double* genann_run(const genann* ann, const double* inputs) {
    // The inputs become the first outputs, so the first layer finds its predecessors in the same
    // array as every later layer. The caller's buffer is not needed after this copy.
    std::memcpy(ann->output, inputs, sizeof(double) * static_cast<size_t>(ann->inputs));
    // Both pointers only ever step forward: the storage order of weights and outputs is exactly
    // the order of these loops, and changing one means changing the other.
    const double* w = ann->weight;
    double* o = ann->output + ann->inputs;
    // The hidden layers, then the output layer: each neuron once, each weight once, in order.
    for (int layer = 0; layer <= ann->hidden_layers; ++layer) {
        const bool last = layer == ann->hidden_layers;
        const int count = last ? ann->outputs : ann->hidden;
        const int previous = PreviousCount(ann, layer);
        const double* in = PreviousOutputs(ann, layer);
        const genann_actfun act = last ? ann->activation_output : ann->activation_hidden;
        for (int n = 0; n < count; ++n) {
            // The bias weight is taken times -1. A neuron with weights 0.5, 1 and 2 and inputs 3
            // and 4 sums to -0.5 + 3 + 8 = 10.5.
            double sum = *w++ * -1.0;
            for (int k = 0; k < previous; ++k) sum += *w++ * in[k];
            *o++ = act(ann, sum);
        }
    }
    return ann->output + ann->inputs + static_cast<size_t>(ann->hidden_layers) * ann->hidden;
}

// The order of the phases matters: the run supplies the outputs, the deltas go from the output
// layer backwards through the old weights, and only then do weights change. Updating a layer
// earlier would falsify the deltas of the layer before it.
void genann_train(const genann* ann, const double* inputs, const double* desired_outputs, double learning_rate) {
    genann_run(ann, inputs);
    const size_t hiddenNeurons = static_cast<size_t>(ann->hidden_layers) * ann->hidden;

    // Output deltas.
    {
        const double* o = ann->output + ann->inputs + hiddenNeurons;
        // Deltas leave out the inputs, so this offset lacks the ann->inputs that the output offset
        // above has.
        double* d = ann->delta + hiddenNeurons;
        // The slope is picked by comparing the function pointer: genann_act_linear itself has
        // slope 1, any other function gets the sigmoid's o * (1 - o). For a wanted 1 and an output
        // of 0.8 the delta is 0.2 when linear, otherwise 0.2 * 0.8 * 0.2 = 0.032.
        const bool linear = ann->activation_output == genann_act_linear;
        for (int j = 0; j < ann->outputs; ++j) {
            const double diff = desired_outputs[j] - o[j];
            d[j] = linear ? diff : diff * o[j] * (1.0 - o[j]);
        }
    }

    // Hidden deltas, from the last hidden layer back to the first.
    for (int layer = ann->hidden_layers - 1; layer >= 0; --layer) {
        const double* o = ann->output + ann->inputs + static_cast<size_t>(layer) * ann->hidden;
        double* d = ann->delta + static_cast<size_t>(layer) * ann->hidden;
        // The deltas of the following layer, which the previous pass or the output step above has
        // already filled.
        const double* next = ann->delta + static_cast<size_t>(layer + 1) * ann->hidden;
        const double* nextWeights = LayerWeights(ann, layer + 1);
        const int nextCount = layer == ann->hidden_layers - 1 ? ann->outputs : ann->hidden;
        for (int j = 0; j < ann->hidden; ++j) {
            double sum = 0.0;
            // Gathers what neuron j contributed to each neuron k of the next layer. Each k owns
            // hidden + 1 weights with the bias first, hence the + 1: with 3 hidden neurons, k = 1
            // and j = 2 select weight 1 * 4 + 2 + 1 = 7.
            for (int k = 0; k < nextCount; ++k)
                sum += next[k] * nextWeights[static_cast<size_t>(k) * (ann->hidden + 1) + j + 1];
            d[j] = o[j] * (1.0 - o[j]) * sum;
        }
    }

    // The output weights, then the hidden layers' from the last to the first.
    for (int layer = ann->hidden_layers; layer >= 0; --layer) {
        // All deltas are final here and the outputs stay as the run left them, so no layer's
        // update depends on another's.
        const bool last = layer == ann->hidden_layers;
        const int count = last ? ann->outputs : ann->hidden;
        const int previous = PreviousCount(ann, layer);
        const double* in = PreviousOutputs(ann, layer);
        const double* d = ann->delta + static_cast<size_t>(layer) * ann->hidden;
        double* w = LayerWeights(ann, layer);
        // The bias weight moves against the delta because its input is -1; the other weights move
        // with it, scaled by the output they multiply.
        for (int n = 0; n < count; ++n) {
            *w++ -= learning_rate * d[n];
            for (int k = 0; k < previous; ++k) *w++ += learning_rate * d[n] * in[k];
        }
    }
}

double genann_act_sigmoid(const genann* /*ann*/, double x) {
    // The cut-offs cost next to nothing: e^-45 is about 2.9e-20, too small to change 1.0 in a
    // double, so the upper one returns what the formula would.
    if (x < -45.0) return 0.0;
    if (x > 45.0) return 1.0;
    return 1.0 / (1.0 + std::exp(-x));
}

double genann_act_linear(const genann* /*ann*/, double x) { return x; }

double genann_act_threshold(const genann* /*ann*/, double x) { return x > 0.0 ? 1.0 : 0.0; }

// Looks the function up at call time, so it follows later changes of activation_hidden. It must
// not be stored in that field itself, or it would call itself without end; the same holds for the
// output variant.
double genann_act_hidden_indirect(const genann* ann, double x) { return ann->activation_hidden(ann, x); }

double genann_act_output_indirect(const genann* ann, double x) { return ann->activation_output(ann, x); }

genann* genann_copy(const genann* ann) {
    const size_t size = AllocationSize(ann);
    auto* copy = static_cast<genann*>(WAllocator_Alloc(size));
    if (!copy) return nullptr;
    // The byte copy brings weights, outputs, deltas and activations along, but its array pointers
    // still lead into the source until PointArrays resets them.
    std::memcpy(copy, ann, size);
    PointArrays(copy);
    return copy;
}

// The arrays lie in the same block as the header, so one call releases everything.
void genann_free(genann* ann) { WAllocator_Free(ann); }

// Only sizes and weights are stored. Activations other than the sigmoid are lost, and the caller
// has to set them again after genann_read.
int genann_write(const genann* ann, const char* path) {
    FileReplace r;
    if (File_ReplaceBegin(&r, path, 0666) != 0) GENANN_FILE_FAIL("OPEN", "File_ReplaceBegin", "genann_write");
    // The chain stops at the first write that falls short; the failure text names File_WriteUInt32
    // for any of the six.
    bool ok = File_WriteUInt8(r.file, kVersion) == 1 && File_WriteUInt8(r.file, kType) == 1 &&
              File_WriteUInt32(r.file, static_cast<uint32_t>(ann->inputs)) == 4 &&
              File_WriteUInt32(r.file, static_cast<uint32_t>(ann->hidden_layers)) == 4 &&
              File_WriteUInt32(r.file, static_cast<uint32_t>(ann->hidden)) == 4 &&
              File_WriteUInt32(r.file, static_cast<uint32_t>(ann->outputs)) == 4;
    if (!ok) {
        File_ReplaceAbort(&r);
        GENANN_FILE_FAIL("IO", "File_WriteUInt32", "genann_write");
    }
    for (int i = 0; i < ann->total_weights; ++i) {
        // Each failure after a successful begin goes through File_ReplaceAbort before the macro
        // returns, because the macro itself releases nothing.
        if (File_WriteDouble(r.file, ann->weight[i]) != 8) {
            File_ReplaceAbort(&r);
            GENANN_FILE_FAIL("IO", "File_WriteDouble", "genann_write");
        }
    }
    if (File_ReplaceCommit(&r) != 0) GENANN_FILE_FAIL("IO", "File_ReplaceCommit", "genann_write");
    return 0;
}

int genann_read(genann** out, const char* path) {
    FILE* f = nullptr;
    if (File_Open(&f, path, "rb") != 0) GENANN_FILE_FAIL("OPEN", "File_Open", "genann_read");
    // Closes the file on every way out, including the returns hidden in GENANN_FILE_FAIL.
    struct Closer {
        FILE* f;
        ~Closer() { File_Close(f); }
    } closer{f};

    const int64_t length = File_GetSize(f);
    if (length < 0) GENANN_FILE_FAIL("IO", "File_GetSize", "genann_read");
    uint8_t version = 0, type = 0;
    if (File_ReadUInt8(f, &version) != 1) GENANN_FILE_FAIL("IO", "File_ReadUInt8", "genann_read");
    if (version != kVersion) return -1;
    if (File_ReadUInt8(f, &type) != 1) GENANN_FILE_FAIL("IO", "File_ReadUInt8", "genann_read");
    if (type != kType) return -2;
    uint32_t sizes[4] = {};
    for (uint32_t& s : sizes)
        if (File_ReadUInt32(f, &s) != 4) GENANN_FILE_FAIL("IO", "File_ReadUInt32", "genann_read");
    // A size beyond the int range is no size of a network, even one that would go unused.
    int fields[4];
    for (int i = 0; i < 4; ++i) {
        if (sizes[i] > INT_MAX) return -3;
        fields[i] = static_cast<int>(sizes[i]);
    }
    int weights = 0;
    int neurons = 0;
    if (genann_sizes(fields[0], fields[1], fields[2], fields[3], &weights, &neurons) != 0) return -3;
    if (weights > GENANN_READ_MAX_WEIGHTS || neurons > GENANN_READ_MAX_WEIGHTS) return -3;
    // The 13 weights of the example need 18 + 104 = 122 bytes. A longer file is accepted and the
    // rest of it ignored.
    if (length - kHeaderBytes < static_cast<int64_t>(weights) * 8)
        GENANN_FILE_FAIL("IO", "File_ReadDouble", "genann_read");

    genann* ann = genann_init(fields[0], fields[1], fields[2], fields[3]);
    if (!ann) return -3;
    for (int i = 0; i < ann->total_weights; ++i) {
        // A failed read frees the half-filled network, and *out is set only after the last weight,
        // so the caller's pointer keeps its value on failure.
        if (File_ReadDouble(f, &ann->weight[i]) != 8) {
            genann_free(ann);
            GENANN_FILE_FAIL("IO", "File_ReadDouble", "genann_read");
        }
    }
    *out = ann;
    return 0;
}

void genann_print(const genann* ann) {
    static constexpr char kRule[] = "------------------------------------------------";
    static_assert(sizeof(kRule) == 49);
    double sum = 0.0;
    for (int i = 0; i < ann->total_weights; ++i) sum += ann->weight[i];
    std::printf("%s\r\n", kRule);
    std::printf("Inputs: %i, Hidden layers: %i, Hidden: %i, Outputs: %i\r\n", ann->inputs, ann->hidden_layers,
                ann->hidden, ann->outputs);
    std::printf("ADDED: %2.2lf\r\n", sum);
    std::printf("%s\r\n", kRule);
}
