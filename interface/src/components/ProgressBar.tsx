// The thin percentage bar the launch gate and the mirror panel draw.
export function ProgressBar({ percent, className, label }: { percent: number; className: string; label?: string }) {
  return (
    <div
      className={`progress ${className}`}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={percent}
    >
      <div style={{ width: `${percent}%` }} />
    </div>
  );
}
