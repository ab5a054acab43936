// Unmangled, visible export the loader test resolves by name, returning 42.
extern "C" __attribute__((visibility("default"))) int JovTestPluginAnswer()
{
    return 42;
}
