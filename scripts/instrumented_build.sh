# Sourced by the scripts that run the test suites against an instrumented build
# (coverage.sh, tsan.sh): the repository root, the pinned tools of the virtual
# environment, and the package assembled from the source tree around the module
# that build made.
#
#   source scripts/instrumented_build.sh NAME   # sets root, python, jobs, build=build/NAME
#   package_with_module                         # sets package, removed at exit
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
python="${PYTHON:-$root/.venv/bin/python}"
export PATH="$(dirname "$python"):$PATH"  # the pinned cmake and ninja
jobs="${JOBS:-2}"
build="$root/build/$1"

# The Python sources as they are in the tree, with the instrumented module beside
# them, so that pytest imports exactly what was built.
package_with_module() {
  package="$(mktemp -d)"
  trap 'rm -rf "$package"' EXIT
  mkdir "$package/tessarin"
  ln -s "$root"/src/tessarin/* "$package/tessarin/"
  ln -s "$build"/_native*.so "$package/tessarin/"
}
