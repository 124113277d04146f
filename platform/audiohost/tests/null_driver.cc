// A driver bundle whose factory builds nothing, to check that the host refuses it and carries on.
extern "C" __attribute__((visibility("default"))) void* NullDriverEntryPoint(const void*,
                                                                              const void*) {
  return nullptr;
}
