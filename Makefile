# Front end to the CMake build: `make run ARGS="..."` builds and runs the
# sieve in the current directory, `make test` builds and runs the tests.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build run test install clean windows windows-test windows-dist

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/corvane $(ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# `make install PREFIX=/opt/corvane` installs the programs, the manual page
# and the recipes under PREFIX (default /usr/local); DESTDIR is honoured.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)

# The Windows programs, cross-built with Debian's g++-mingw-w64-x86-64 into
# build-windows/; `make windows-test` runs their tests under Wine,
# `make windows-dist` packs corvane-VERSION-windows-x86_64.zip.
WINDOWS_BUILD ?= build-windows

$(WINDOWS_BUILD)/CMakeCache.txt:
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake $(CMAKE_FLAGS)

windows: $(WINDOWS_BUILD)/CMakeCache.txt
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# The unit tests, then the system tests, which compare with the Linux build.
windows-test: windows build
	tests/windows/with_wine.sh $(WINDOWS_BUILD) ctest --test-dir $(WINDOWS_BUILD) --output-on-failure -j $(JOBS) $(CTEST_ARGS)
	tests/windows/with_wine.sh $(WINDOWS_BUILD) tests/windows/system_test.sh $(WINDOWS_BUILD) $(BUILD)

# The programs, the manual as text and a short README, in one zip file.
VERSION = $(shell awk '/^project/ {print $$3; exit}' CMakeLists.txt)
WINDOWS_DIST = corvane-$(VERSION)-windows-x86_64
windows-dist: windows
	rm -rf $(WINDOWS_BUILD)/$(WINDOWS_DIST) $(WINDOWS_DIST).zip
	mkdir -p $(WINDOWS_BUILD)/$(WINDOWS_DIST)
	cp $(WINDOWS_BUILD)/corvane.exe $(WINDOWS_BUILD)/tools/corvane-*.exe $(WINDOWS_BUILD)/$(WINDOWS_DIST)/
	x86_64-w64-mingw32-strip $(WINDOWS_BUILD)/$(WINDOWS_DIST)/*.exe
	groff -man -Tascii -P-c -P-b -P-u doc/corvane.1 > $(WINDOWS_BUILD)/$(WINDOWS_DIST)/corvane.txt
	cp cmake/windows_readme.txt $(WINDOWS_BUILD)/$(WINDOWS_DIST)/README.txt
	cd $(WINDOWS_BUILD) && zip -q -r ../$(WINDOWS_DIST).zip $(WINDOWS_DIST)
	@echo "made $(WINDOWS_DIST).zip"
