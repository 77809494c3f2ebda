// Stands in for a downloaded GPU back-end: its entry point says who it is.
extern "C" __attribute__((visibility("default"))) const char* _plugin_create() {
  return "asset-probe";
}
