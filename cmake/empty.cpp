// Keeps a subsystem library non-empty while it has no modules of its own.
namespace vz_empty_translation_unit {}
