// One judged score as five pips, the first `value` of them filled.
const PIPS = [1, 2, 3, 4, 5] as const;

export interface MeterProps {
  label: string;
  help: string;
  /** 0 to 5. */
  value: number;
}

export function Meter({ label, help, value }: MeterProps) {
  return (
    <div className="score-row" title={help}>
      <span className="score-label">{label}</span>
      <span className="score-meter" role="img" aria-label={`${value} of 5`}>
        {PIPS.map((n) => (
          <span key={n} className={n <= value ? "pip on" : "pip"} />
        ))}
      </span>
    </div>
  );
}
