# Convenience wrapper around CMake and CTest.
#   make          release build into build/
#   make test     build, then run every test
#   make shell    build, then open the interactive shell on vexlor3.db
#   make install  install the package where Tcl's auto_path finds it
#   make bench    build, then run the script-level benchmark against
#                 PostgreSQL (N = 100,000 and 1,000,000, 3 rounds) and
#                 print its table; BENCH_ROUNDS / BENCH_SIZES change that
#   make bench-quick  the same at N = 100,000, one round
#   make asan     AddressSanitizer + UndefinedBehaviorSanitizer build and test run
#   make fuzz     build the libFuzzer targets (clang) and run each for FUZZ_SECONDS
#   make stress   the long reliability runs (every fault injection point, the
#                 multi-process stress test, fuzzing for STRESS_FUZZ_SECONDS)
#   make windows  cross-build the Windows DLL (mingw-w64) into build-win/
#   make test-windows  build it, then run its tests under wine
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
BUILD   ?= build
ASAN    ?= build-asan
PREFIX  ?= /usr/local
WERROR  ?= OFF
DB      ?= vexlor3.db
CTEST_FLAGS ?= --output-on-failure
FUZZ_SECONDS ?= 30
WINBUILD ?= build-win
WIN_TCL ?= $(HOME)/.cache/vexlor3/tcl-win
# Unit-test folders that are portable and also run under wine (the
# Windows file layer's own tests always do).
WIN_UNIT_DIRS ?= vm;compiler/tokenize;compiler/parse;compiler/expr;compiler/resolve

.PHONY: all prereqs configure test stress shell install bench bench-quick asan fuzz windows test-windows clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

prereqs:
	@tools/prereqs.sh

configure: prereqs
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DVEXLOR_WERROR=$(WERROR)

test: all
	@rm -rf $(BUILD)/test-tmp/harness-summary
	@cd $(BUILD) && ctest -j $(JOBS) $(CTEST_FLAGS); status=$$?; \
	    cd $(CURDIR) && tools/stress.sh summary $(BUILD) $$status; exit $$status

# The reliability harness at length; prints how many injection points,
# crashes, processes and fuzz inputs were tried.  Tens of minutes.
STRESS_FUZZ_SECONDS ?= 300
stress: all
	JOBS=$(JOBS) tools/stress.sh run $(BUILD) $(STRESS_FUZZ_SECONDS)

# The build's progress goes to stderr, so that piped use prints only
# what the shell prints.
shell:
	@$(MAKE) --no-print-directory all >&2
	@tclsh $(BUILD)/shell.tcl $(DB)

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

BENCH_SIZES  ?= 100000 1000000
BENCH_ROUNDS ?= 3
# The engine's micro-benchmarks run with: cmake --build build --target bench
bench: all
	@cmake --build $(BUILD) --target bench-tools -j $(JOBS) >/dev/null
	@tclsh bench/run.tcl $(BUILD) -sizes "$(BENCH_SIZES)" -rounds $(BENCH_ROUNDS)

bench-quick: all
	@cmake --build $(BUILD) --target bench-tools -j $(JOBS) >/dev/null
	@tclsh bench/run.tcl $(BUILD) -sizes 100000 -rounds 1

asan: prereqs
	@test -f $(ASAN)/CMakeCache.txt || cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug \
	    -DVEXLOR_SANITIZE=ON -DVEXLOR_WERROR=$(WERROR)
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest -j $(JOBS) $(CTEST_FLAGS)

fuzz:
	@tools/prereqs.sh fuzz
	@if [ -x fuzz/run.sh ]; then fuzz/run.sh $(FUZZ_SECONDS); else echo "no fuzz targets yet"; fi

windows:
	@tools/prereqs.sh windows
	@VEXLOR_WIN_TCL=$(WIN_TCL) tools/windows/build-tcl.sh
	@cmake -S . -B $(WINBUILD) -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-posix.cmake -DVEXLOR_WIN_TCL=$(WIN_TCL) \
	    -DVEXLOR_WERROR=$(WERROR) "-DVEXLOR_WIN_UNIT_DIRS=$(WIN_UNIT_DIRS)" >/dev/null
	cmake --build $(WINBUILD) -j $(JOBS)

test-windows: windows
	VEXLOR_WIN_TCL=$(WIN_TCL) JOBS=$(JOBS) tools/windows/run-tests.sh $(WINBUILD)

clean:
	rm -rf $(BUILD) $(ASAN) $(WINBUILD)
