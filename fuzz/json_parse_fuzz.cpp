// Fuzz target of the second JSON reader. The first byte picks the settings (comments, a memory
// cap, extra bytes per node); the rest is the text. A parsed tree is walked to check its parent
// links, lengths and terminators, then freed; a failure must leave a terminated message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/util/json.h"
#include "fuzz/FuzzSupport.h"

namespace {

void Walk(const json_value* root, size_t textSize) {
    VZ_FUZZ_CHECK(root->parent == nullptr);
    std::vector<const json_value*> todo{root};
    while (!todo.empty()) {
        const json_value* v = todo.back();
        todo.pop_back();
        switch (v->type) {
        case json_type_string:
            VZ_FUZZ_CHECK(v->u.string.length <= textSize && v->u.string.ptr[v->u.string.length] == '\0');
            break;
        case json_type_array:
            for (unsigned i = 0; i < v->u.array.length; ++i) {
                VZ_FUZZ_CHECK(v->u.array.values[i]->parent == v);
                todo.push_back(v->u.array.values[i]);
            }
            break;
        case json_type_object:
            for (unsigned i = 0; i < v->u.object.length; ++i) {
                const json_object_entry& e = v->u.object.values[i];
                VZ_FUZZ_CHECK(e.name[e.name_length] == '\0' && e.value->parent == v);
                todo.push_back(e.value);
            }
            break;
        case json_type_integer:
        case json_type_double:
        case json_type_boolean:
        case json_type_null: break;
        default: VZ_FUZZ_CHECK(false);
        }
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    json_settings settings{};
    if (mode & 1) settings.settings = json_enable_comments;
    if (mode & 2) settings.max_memory = 256ul + 64ul * (mode >> 4);
    settings.value_extra = (mode & 4) ? 8 : 0;
    char error[json_error_max];
    std::memset(error, 'x', sizeof(error));
    json_value* root = json_parse_ex(&settings, reinterpret_cast<const char*>(data + 1), size - 1, error);
    if (!root) {
        VZ_FUZZ_CHECK(std::memchr(error, '\0', sizeof(error)) != nullptr && error[0] != '\0');
        return 0;
    }
    Walk(root, size - 1);
    json_value_free_ex(&settings, root);
    return 0;
}
