// The floor under every process benchmark: a static program that starts and exits.
int main() { return 0; }
