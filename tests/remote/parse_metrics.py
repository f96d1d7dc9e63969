#!/usr/bin/python3
"""Reads a /metrics answer with Prometheus' own parser (Debian's python3-prometheus-client) and
prints every sample as a JSON object: "name{label=value,...}" (labels sorted) -> value. A text the
parser refuses ends with exit code 1 and the parser's message."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    samples = {}
    try:
        for family in text_string_to_metric_families(text):
            for s in family.samples:
                labels = ",".join(f"{k}={v}" for k, v in sorted(s.labels.items()))
                key = f"{s.name}{{{labels}}}" if labels else s.name
                if key in samples:
                    raise ValueError(f"sample {key} appears twice")
                samples[key] = s.value
    except Exception as e:  # the parser's own errors are ValueErrors, but any failure is a finding
        print(f"parse_metrics: {e}", file=sys.stderr)
        return 1
    print(json.dumps(samples))
    return 0


if __name__ == "__main__":
    sys.exit(main())
