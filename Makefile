# SPDX-License-Identifier: MIT
# make demo: build and run the main job on its built-in clip.
# make test: build and run every test (plain, sanitizers, valgrind, ThreadSanitizer, fuzzing).
# make bench: build and run the benchmarks (Release), with ratios and the tmix comparison.
# make studio: build the designer page and serve it on 127.0.0.1 (STUDIO_PORT=N picks the port).
.PHONY: demo test bench studio clean
demo:
	@scripts/build.sh demo
test:
	@scripts/build.sh test
bench:
	@scripts/build.sh bench
studio:
	@scripts/build.sh studio
clean:
	rm -rf build build-sanitize build-tsan build-fuzz build-logs
