// Carries the loader's resources for the tests, which read them without
// ever starting it.
int main()
{
    return 0;
}
