// The program's help text, byte for byte, as it prints it with the
// built-in defaults.
#pragma once

// Holds the reference text as a single array: the compiler joins the adjacent literals, so each
// line has to carry its own newline. A comparison against it is exact, so a change to a default, a
// limit, the column spacing or the order of options in the program's help has to be made here too.
// The defaults are spelled out as text, such as 32768 for the block size, and follow no constant.
// Because the array is inline constexpr, several sources may include it and share one definition.
// It ends with a NUL, so the text's length is sizeof minus one.
inline constexpr const char expected_help[] =
    "Usage: corvane [-x|-y] [-n N0] -N N1 [-p P0] [-P P1] [-o FILE] [options]  (a new sieve)\n"
    "   or: corvane -i FILE [-o FILE] [-p P0] [-P P1] [options]  (go on from a sieve file)\n"
    "Numbers: 1000000, 1e6, 1.5e6, 0x10, and the suffixes K M G T P (10^3..10^15),\n"
    "k m g t p (2^10..2^50), eX (times 10^X) and bX (times 2^X): 4K=4000, 4k=4096.\n"
    "-p --pmin=P0       Sieve start: 3 <= P0 <= p (default P0=3)\n"
    "-P --pmax=P1       Sieve end: p < P1 < 2^62 (default P1=P0+10^9)\n"
    "-Q --qmax=Q1       Sieve only with odd primes q < Q1 <= 2^31 (default Q1=sqrt(P1))\n"
    "-B --blocksize=N   Block sieve, for Q1 < sqrt(P1): blocks of N bytes (default N=32768)\n"
    "-C --chunksize=N   Block sieve: hand out chunks of N bytes (default N=128)\n"
    "   --blocks=N      Block sieve: up to N blocks ahead (default N=2)\n"
    "-c --checkpoint=N  Checkpoint every N seconds, 0: at start and end only (default N=300)\n"
    "   --restart       Start over, replacing the checkpoint found here\n"
    "-r --report=N      Report status every N seconds, 0: never (default N=60)\n"
    "   --stop-rate=S   Stop as on Ctrl-C once a status interval takes over S seconds per factor\n"
    "-t --threads=N     Start N child threads, 1 <= N <= 32 (default N=1)\n"
    "-z --priority=N    Run at nice level N (0..19) or idle=19, low=10, normal=0 (default: unchanged)\n"
    "-h --help          Print this help\n"
    "-V --version       Print the version and build lines\n"
    "-n --nmin=N0       Sieve n!/n# from n = N0 >= 3 (default N0=3)\n"
    "-N --nmax=N1       Sieve n!/n# in N0 <= n <= N1 < 2^31 (required without -i)\n"
    "-i --input=FILE    Read initial sieve from FILE (its mode and range of n)\n"
    "-o --output=FILE   Write final sieve to FILE (default: survivors not written)\n"
    "-f --factors=FILE  Write factors to FILE (default `cvfactors.txt')\n"
    "-q --quiet         Don't echo factors on the console (the factors file gets all)\n"
    "-x --factorial     Factorial mode (the default for a new sieve)\n"
    "-y --primorial     Primorial mode\n"
    "   --sse2          Force the SSE2 code path (the default without AVX2)\n"
    "   --no-sse2       Force the x87 code path\n"
    "   --avx2          Force AVX2 and FMA (the default where CPU and OS have them)\n";
