// The executable whose build makes the precompiled header every suite reuses; it runs nothing.
int main() { return 0; }
