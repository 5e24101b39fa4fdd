# The two commands: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
API_BASE_URL ?=
CMAKE_FLAGS ?= -DKELVOR_WERROR=ON
JOBS ?= $(shell nproc)

# The shell with WebKit automation allowed, for the desktop end-to-end tests
# only: a build folder and an interface build of its own (with the tests'
# page handle and pages, KELVOR_AUTOMATION), so the release shell never holds
# either, and the catalogue server at a fixed loopback address
# (e2e/desktop/harness/desktop.ts, API_PORT, must agree).
AUTOMATION_BUILD ?= $(BUILD)/automation
AUTOMATION_API_BASE_URL ?= http://127.0.0.1:3917
# Beside it, the same automation shell built for a catalogue server behind a
# TLS proxy (e2e/desktop/https.test.ts, HTTPS_PORT, must agree): only its
# page build and main are its own, so it costs a link, not a build.
AUTOMATION_HTTPS_API_BASE_URL ?= https://localhost:3943

# The server's and the shell's unit tests built again with clang under AddressSanitizer
# and UndefinedBehaviorSanitizer, and the fuzz targets (fuzz/), in a folder of their own;
# scripts/test-all runs both when the folder is there.
SANITIZE_BUILD ?= $(BUILD)/sanitize
# Line tables are all a sanitizer's report needs to name file and line, and
# they build far faster than full debugging information.
SANITIZE_OPT ?= -O1 -gline-tables-only

.PHONY: all bootstrap build interface cpp app automation package sanitize test run clean FORCE

all: build

bootstrap:
	scripts/bootstrap

# The interface is built again only when one of its sources changed (folders
# included, so an added or removed file counts) or API_BASE_URL is another
# than last time: a new build would rewrite every file of interface/dist, and
# the shell embedding them would be linked again for nothing.
INTERFACE_SOURCES := $(shell find interface/src interface/public packages/shared/src 2>/dev/null) \
  $(wildcard interface/index.html interface/vite.config.ts interface/tsconfig.json \
    interface/package.json packages/shared/tsconfig.json packages/shared/package.json \
    package.json package-lock.json)
INTERFACE_STAMP := $(BUILD)/interface.stamp
API_SETTING := $(BUILD)/api-base-url.setting

interface: $(INTERFACE_STAMP)

$(INTERFACE_STAMP): $(INTERFACE_SOURCES) $(API_SETTING) $(if $(wildcard interface/dist/index.html),,FORCE)
	API_BASE_URL="$(API_BASE_URL)" npm run build
	@touch $@

# Rewritten only when the setting changed, so its date says when it last did.
$(API_SETTING): FORCE
	@mkdir -p $(@D)
	@printf '%s\n' '$(API_BASE_URL)' | cmp -s - $@ || printf '%s\n' '$(API_BASE_URL)' > $@

cpp:
	cmake -S . -B $(BUILD) -DAPI_BASE_URL="$(API_BASE_URL)" $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

build: interface cpp

# What `make run` starts, and nothing else: the shell and the catalogue server.
app: interface
	cmake -S . -B $(BUILD) -DAPI_BASE_URL="$(API_BASE_URL)" $(CMAKE_FLAGS) > /dev/null
	cmake --build $(BUILD) -j $(JOBS) --target kelvor-presenter catalogue-server

automation:
	cd interface && API_BASE_URL="$(AUTOMATION_API_BASE_URL)" KELVOR_AUTOMATION=1 npx vite build --logLevel warn \
	  --outDir "$(abspath $(AUTOMATION_BUILD))/interface-dist" --emptyOutDir
	cd interface && API_BASE_URL="$(AUTOMATION_HTTPS_API_BASE_URL)" KELVOR_AUTOMATION=1 npx vite build --logLevel warn \
	  --outDir "$(abspath $(AUTOMATION_BUILD))/interface-dist-https" --emptyOutDir
	cmake -S . -B $(AUTOMATION_BUILD) -DKELVOR_AUTOMATION=ON -DBUILD_TESTING=OFF \
	  -DAPI_BASE_URL="$(AUTOMATION_API_BASE_URL)" \
	  -DINTERFACE_DIST="$(abspath $(AUTOMATION_BUILD))/interface-dist" \
	  -DAUTOMATION_HTTPS_API_BASE_URL="$(AUTOMATION_HTTPS_API_BASE_URL)" \
	  -DAUTOMATION_HTTPS_INTERFACE_DIST="$(abspath $(AUTOMATION_BUILD))/interface-dist-https" $(CMAKE_FLAGS)
	cmake --build $(AUTOMATION_BUILD) -j $(JOBS) --target kelvor-presenter kelvor-presenter-https

# The desktop application as a Debian package (build/package/*.deb), from the
# release shell of this build folder: `make package API_BASE_URL=https://...`
# names the catalogue server the package talks to.
PACKAGE_DIR ?= $(BUILD)/package

package: bootstrap
	$(MAKE) --no-print-directory interface
	cmake -S . -B $(BUILD) -DAPI_BASE_URL="$(API_BASE_URL)" $(CMAKE_FLAGS) > /dev/null
	cmake --build $(BUILD) -j $(JOBS) --target kelvor-presenter
	@# One package in the folder, so the README's kelvor-presenter_*_amd64.deb names it.
	rm -f $(PACKAGE_DIR)/kelvor-presenter_*.deb
	cpack --config $(BUILD)/CPackConfig.cmake -B $(PACKAGE_DIR)
	@ls -1 $(PACKAGE_DIR)/*.deb

sanitize: interface
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DKELVOR_SANITIZE=ON -DKELVOR_FUZZ=ON -DAPI_BASE_URL="$(API_BASE_URL)" \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(SANITIZE_OPT)" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(SANITIZE_OPT)" $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target server_tests shell_tests kelvor-fuzz

test: bootstrap
	$(MAKE) build
	$(MAKE) automation
	$(MAKE) sanitize
	scripts/test-all

run: bootstrap
	$(MAKE) --no-print-directory app
	scripts/run

clean:
	rm -rf $(BUILD) interface/dist
