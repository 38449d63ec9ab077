#pragma once
// genann: small feed-forward neural networks of fully connected sigmoid layers, trained by
// backpropagation.
//
// A network is one allocation: this header, then its weights, its neuron outputs (the inputs
// first, then each hidden layer, then the outputs) and its deltas (every neuron but the inputs).
// Weights are kept neuron by neuron, layer by layer; each neuron's first weight belongs to a
// bias input of -1, the others to the previous layer's outputs in order.
//
// Network file (genann_write, genann_read), big-endian: u8 version 1, u8 type 2, u32 inputs,
// u32 hidden layers, u32 neurons per hidden layer, u32 outputs, then every weight as an IEEE 754
// double in the order above.
struct genann;

using genann_actfun = double (*)(const genann* ann, double x);

struct genann {
    int inputs;
    int hidden_layers;
    int hidden;  // neurons per hidden layer
    int outputs;
    genann_actfun activation_hidden;
    genann_actfun activation_output;
    int total_weights;
    int total_neurons;
    double* weight;  // total_weights
    double* output;  // total_neurons
    double* delta;   // total_neurons - inputs
};

// The weight and neuron counts of a network of those sizes: 0, or -1 when genann_init refuses
// them (hidden layers < 0, inputs < 1, outputs < 1, hidden layers > 0 with hidden < 1, or a
// network too large to address).
int genann_sizes(int inputs, int hidden_layers, int hidden, int outputs, int* total_weights, int* total_neurons);

// A new network with random weights (genann_randomize) and sigmoid activations; null when the
// sizes are refused or the allocation fails.
genann* genann_init(int inputs, int hidden_layers, int hidden, int outputs);
// Every weight := rand() / 2147483647 - 0.5 (the system library's generator).
void genann_randomize(genann* ann);
// Runs the network on `inputs` (ann->inputs values): the address of the first output inside the
// network, valid until the next run.
const double* genann_run(const genann* ann, const double* inputs);
// One backpropagation step towards `desired_outputs` (ann->outputs values).
void genann_train(const genann* ann, const double* inputs, const double* desired_outputs, double learning_rate);

// 0 below -45, 1 above 45, else 1 / (1 + e^-x).
double genann_act_sigmoid(const genann* ann, double x);
double genann_act_linear(const genann* ann, double x);
// 1 above 0, else 0.
double genann_act_threshold(const genann* ann, double x);
// The network's own hidden and output activations.
double genann_act_hidden_indirect(const genann* ann, double x);
double genann_act_output_indirect(const genann* ann, double x);

// A copy in one new allocation; null when the allocation fails.
genann* genann_copy(const genann* ann);
// Releases a network (null does nothing).
void genann_free(genann* ann);

// Writes the network file (replacing an old one whole). 0, or -99 after printing
// "ASSERT_FILE_OPEN_ERROR: ..." or "ASSERT_FILE_IO_ERROR: ..." with the failed step.
int genann_write(const genann* ann, const char* path);
// The largest network genann_read takes from a file, in weights. Every layer and every neuron
// adds weights, so this caps the layers and neurons a file can make the reader allocate too
// (at most three doubles per weight: 24 MiB).
inline constexpr int GENANN_READ_MAX_WEIGHTS = 1 << 20;
// Reads a network file: 0 and *ann a new network; -1 a version other than 1; -2 a type other
// than 2; -3 sizes genann_init refuses or a network of more than GENANN_READ_MAX_WEIGHTS; -99
// any other failure (printed as genann_write's). The stated sizes are checked against the cap
// and the file's length before anything is allocated.
int genann_read(genann** ann, const char* path);

// Prints the sizes and the sum of all weights between two lines of 48 "-".
void genann_print(const genann* ann);
