// Builds the header the test programs share; does nothing when run.
int main() { return 0; }
