// An inline function that is not inlined leaves a weak definition: the
// object the weak-symbol check must refuse.
__attribute__((noinline)) inline int weak_symbol_fixture_twice(int x) { return 2 * x; }
int weak_symbol_fixture_use(int x) { return weak_symbol_fixture_twice(x); }
