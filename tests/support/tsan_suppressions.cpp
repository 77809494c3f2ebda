// ThreadSanitizer does not model std::atomic_thread_fence. Asio counts the
// owners of an executor it keeps on the heap (a strand inside an
// any_io_executor) in ref_count_down, with a release decrement and an
// acquire fence before the last owner's delete, so that delete is reported as
// racing the other owners' decrements. Only reports with ref_count_down in a
// stack are dropped: a delete races a decrement there. Every other access to
// a deleted executor, such as a copy read while another thread replaces it,
// is still reported (tsan_suppression_check shows both).
// Linked into the test binaries that run sessions on strands.
extern "C" const char* __tsan_default_suppressions() {
  return "race:ref_count_down\n";
}
