// Shared test fakes live in this library; this file keeps it non-empty.
namespace orvo::testing {
void supportLinked() {}
}  // namespace orvo::testing
