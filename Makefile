# `make run` and `make test` build what changed and start the program or run the tests; on a
# fresh Debian 12 machine, which has no make yet, `bash scripts/setup.sh run` (or `test`) sets
# it up first and hands over here. Paths are quoted: the clone may live in a folder whose name
# holds a space.
BUILD ?= build
JOBS ?= $(shell nproc)
# Warnings stop this build (the one `make test` and CI use); a developer's own cmake build only shows them.
WERROR ?= ON
# A machine whose own Node the page's build tools refuse gets a private one there (scripts/setup-node.sh).
export PATH := $(CURDIR)/.tools/node/bin:$(PATH)
# Node 22's npm keeps a compile cache, in the system temp folder unless told where.
export NODE_COMPILE_CACHE ?= $(CURDIR)/.tools/cache/node-compile

.PHONY: all setup lint-setup page configure native programs build run test test-native test-page test-screens test-e2e lint bench mutants clean

all: build

setup:
	@bash scripts/setup.sh

# The page is built again only when what it is built from changed (its tests excepted), so
# `make run` on an unchanged tree neither rebuilds it nor re-embeds it nor relinks the program.
PAGE_SOURCES := $(shell find web -type f ! -name '*.test.ts' ! -name '*.test.tsx' 2>/dev/null) \
  package.json package-lock.json vite.config.ts tsconfig.json scripts/build-injected.mjs
PAGE_STAMP := node_modules/.pelmora-page

page: $(PAGE_STAMP)

$(PAGE_STAMP): $(PAGE_SOURCES) | setup
	npm run build
	touch $@

# One build serves `make run` and `make test`: its test hooks act only when a test asks for
# them (`--automation`, PELMORA_TEST_TELEGRAM_API), so the window `make run` opens behaves as a
# release would. A release build leaves PELMORA_TEST_HOOKS off.
# CMake runs again only for a new build folder or other options; after that Ninja re-runs it
# by itself when a CMakeLists.txt changes.
CMAKE_ARGS := -S native -B "$(BUILD)" -G Ninja -DPELMORA_DIST="$(CURDIR)/dist" -DPELMORA_INJECTED="$(CURDIR)/dist-injected" -DPELMORA_TEST_HOOKS=ON -DPELMORA_WERROR=$(WERROR)
configure: page
	@if [ ! -f "$(BUILD)/build.ninja" ] || [ "$$(cat "$(BUILD)/.pelmora-configure" 2>/dev/null)" != '$(CMAKE_ARGS)' ]; then \
	  echo cmake $(CMAKE_ARGS) && cmake $(CMAKE_ARGS) && echo '$(CMAKE_ARGS)' > "$(BUILD)/.pelmora-configure"; \
	fi

# Everything: the two programs, the test programs and the benchmark drivers.
native: configure
	ninja -C "$(BUILD)" -j $(JOBS)

# Only what the window needs, so `make run` on a fresh clone does not wait for the test programs.
programs: configure
	ninja -C "$(BUILD)" -j $(JOBS) pelmora-gui pelmora

build: native

run: programs
	bash scripts/run-gui.sh "$(BUILD)/pelmora-gui"

# Every section of scripts/run-tests.sh (lint and format checks first), or one: the native
# suites, the page's logic, the screens, the end-to-end tests.
test: build lint-setup
	bash scripts/run-tests.sh "$(BUILD)"

test-native: build
	bash scripts/run-tests.sh "$(BUILD)" native

test-page: setup
	bash scripts/run-tests.sh "$(BUILD)" page

test-screens: build
	bash scripts/run-tests.sh "$(BUILD)" screens

test-e2e: build
	bash scripts/run-tests.sh "$(BUILD)" e2e

# The linters have their own npm folder (tools/lint/package.json says why); the set-up installs it.
lint-setup: setup

lint: lint-setup
	bash scripts/run-tests.sh "$(BUILD)" lint

# Every benchmark runs even when one misses its target or fails, so one run prints every
# figure; the run fails at the end, naming those that did.
bench: build
	@failed=""; for b in bench/*.sh; do echo "== $$b"; bash $$b || failed="$$failed $$b"; done; \
	if [ -n "$$failed" ]; then echo "== failed or missed:$$failed"; exit 1; fi

# Planted faults: each patch of tests/mutants applied alone to a scratch copy of the tree, where
# the tests it names must fail (scripts/mutants.sh says how). Not part of `make test`;
# MUTANTS="name ..." runs some of them.
mutants: setup
	JOBS=$(JOBS) bash scripts/mutants.sh "$(BUILD)" $(MUTANTS)

clean:
	rm -rf "$(BUILD)" dist dist-injected $(PAGE_STAMP)
