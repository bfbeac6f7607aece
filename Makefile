# The commands of the README:
#   make run    installs what is missing, builds kestrova and shows the gateway governing real
#               tool calls against the fake platform of test/platform (tools/demo/run.sh)
#   make test   installs what is missing, builds with the test seams and runs every test
#   make tsan   the threaded tests again under ThreadSanitizer
#   make asan   the unit and peer tests under AddressSanitizer and UBSan
#   make fuzz   every fuzz target for FUZZ_SECONDS (default 60) on the mutation engine
#   make install    the release programs, kestrova and the companion kestrova-gui, into the
#                   layout `kestrova update` keeps: ~/.kestrova/cli/versions/<name>/<version>/
#                   and ~/.local/bin/<name>, or PREFIX/lib/kestrova/versions/ and PREFIX/bin
#                   with PREFIX (and DESTDIR); each with its debug information beside it
#   make uninstall  removes what make install wrote; the state under ~/.kestrova stays
# Compile jobs: one per core, as many as the free memory holds at about 1.5 GB
# each (scripts/jobs). Every build below uses it; JOBS=N overrides.
ifeq ($(origin JOBS),undefined)
JOBS := $(shell scripts/jobs)
endif
# ccache (the compiler launcher) keys its entries by paths relative to the
# clone's parent and not by the build folder, so a fresh clone hits the
# entries another clone left.
export CCACHE_BASEDIR ?= $(abspath $(CURDIR)/..)
export CCACHE_NOHASHDIR ?= true
RELEASE_DIR := build/release
TEST_DIR := build/test
# The version the program reports and its install folder are both named
# after the project's version.
VERSION := $(shell grep -m1 '^project' CMakeLists.txt | grep -o 'VERSION [0-9.]*' | cut -d' ' -f2)
PROGRAM := $(RELEASE_DIR)/cmd/kestrova/kestrova
GUI := $(RELEASE_DIR)/cmd/kestrova-gui/kestrova-gui

# make run installs only what building kestrova and the demo need.
.PHONY: deps run-deps run build install uninstall test test-only tsan asan fuzz clean

deps:
	scripts/install-deps

run-deps:
	scripts/install-deps run

build: run-deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_BUILD_TESTS=OFF \
	  -DKESTROVA_TEST_SEAMS=OFF -DKESTROVA_VERSION=$(VERSION)
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target kestrova kestrova-gui

# Each program is installed without its debug information, which goes into
# <name>.debug beside it in its version folder: gdb finds it there through
# the link the stripped program carries.
install: build
	scripts/install --split-debug $(PROGRAM) v$(VERSION)
	scripts/install --name kestrova-gui --split-debug $(GUI) v$(VERSION)

uninstall:
	scripts/install --uninstall --name kestrova-gui v$(VERSION)
	scripts/install --uninstall v$(VERSION)

run: run-deps
	JOBS=$(JOBS) tools/demo/run.sh

test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_TEST_SEAMS=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

# The threaded tests again under ThreadSanitizer (build/tsan).
tsan: deps
	JOBS=$(JOBS) scripts/tsan

# The unit and peer tests again under ASan and UBSan (build/asan).
asan: deps
	JOBS=$(JOBS) scripts/asan

# Coverage-guided fuzzing of every parser that reads outside input (build/fuzz).
fuzz: deps
	JOBS=$(JOBS) scripts/fuzz

test-only:
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

clean:
	rm -rf build
