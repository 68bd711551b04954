#!/usr/bin/env bash
# Fails when an enum value is not in lowerCamelCase (`ok`, `limitExceeded`; not `kOk`, `Ok`,
# `OK` or `limit_exceeded`), the one style of enum values in this tree. Reads every enum
# body of the C++ sources in git; comments are left out, and an initializer
# (`phases = busy`) counts by the name before it. Generated code (the protobuf headers in
# the build folder) is not in git, so its enums keep their generated names.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
git ls-files -co --exclude-standard -z -- '*.cpp' '*.hpp' | xargs -0 perl -0777 -ne '
  my $text = $_;
  $text =~ s{//[^\n]*}{}g;
  $text =~ s{/\*.*?\*/}{}gs;
  while ($text =~ /\benum\s+(?:class\s+|struct\s+)?(\w*)\s*(?::\s*[\w:]+\s*)?\{([^{}]*)\}/g) {
    my ($enum, $body) = ($1, $2);
    for my $item (split /,/, $body) {
      next unless $item =~ /^\s*(\w+)/;
      my $value = $1;
      next if $value =~ /^[a-z][A-Za-z0-9]*$/ && $value !~ /^k[A-Z0-9]/;
      print "check-enum-names: $ARGV: ${enum}::${value} is not lowerCamelCase\n";
      $bad = 1;
    }
  }
  END { exit($bad ? 1 : 0) }
' || exit 1
