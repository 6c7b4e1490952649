# Front door: `make run` starts a program, `make test` runs every test.
BUILD ?= build
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)

TSAN_BUILD ?= build-tsan
# `make install` is for this user; PREFIX=/usr (with sudo) for everyone.
PREFIX ?= $(HOME)/.local

.PHONY: all deps configure build run app receiver test unit-tests fuzz tsan bench install uninstall clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The desktop application when there is a display to show it on, else the
# headless receiver.
run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  exec $(BUILD)/glimmerframe-app $(ARGS); \
	else \
	  exec $(BUILD)/glimmerframe-receiver $(ARGS); \
	fi

app: build
	$(BUILD)/glimmerframe-app $(ARGS)

receiver: build
	$(BUILD)/glimmerframe-receiver $(ARGS)

test: build
	scripts/run-tests $(BUILD)
	$(MAKE) --no-print-directory tsan
	$(MAKE) --no-print-directory fuzz

unit-tests: build
	scripts/run-tests $(BUILD)

# libFuzzer targets with AddressSanitizer and UBSan, FUZZ_SECONDS in total.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLIMMERFRAME_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The threaded modules' tests under ThreadSanitizer.
tsan: deps
	scripts/run-tsan $(TSAN_BUILD)

# The texture upload needs OpenGL: it runs on a private X server.
bench: build
	@for b in $(BUILD)/bench/*; do \
	  case "$$b" in \
	    */app_texture_upload) scripts/with-display "$$b" ;; \
	    *) [ -x "$$b" ] && "$$b" ;; \
	  esac; \
	done

install: build
	cmake --install $(BUILD) --prefix "$(PREFIX)"

uninstall:
	scripts/uninstall "$(PREFIX)"

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
