// ThreadSanitizer does not model std::atomic_thread_fence. Asio counts the
// owners of an executor it keeps on the heap (a strand inside an
// any_io_executor) with a release decrement and an acquire fence, so the
// last owner's delete is reported as racing the other owners' decrements.
// Linked into the test binaries that run sessions on strands.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor\n";
}
