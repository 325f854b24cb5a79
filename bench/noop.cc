// The baseline for peak memory: a C++ program that does nothing.
int main() {
  return 0;
}
