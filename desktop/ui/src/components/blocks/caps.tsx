import { useCallback, useState } from 'react';
import { compactCount } from '../format';
import { FieldLabel, HintNote, RadioGroup } from '../controls';

export interface CapValue {
  unlimited?: boolean;
  ceiling?: number;
}

type Mode = 'recommended' | 'custom' | 'unlimited';

export function capMode(value: CapValue | null | undefined, recommended: number): Mode {
  if (value?.unlimited) return 'unlimited';
  if (value?.ceiling !== undefined && value.ceiling !== recommended) return 'custom';
  return 'recommended';
}

// capFields turns the two caps into the fields of a run start or cap raise.
export function capFields(token: CapValue | null, step: CapValue | null, defaultCeiling?: number): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (token?.unlimited) out.unlimited = true;
  else if (token?.ceiling !== undefined) out.ceiling = token.ceiling;
  else if (defaultCeiling !== undefined) out.ceiling = defaultCeiling;
  if (step?.unlimited) out.unlimited_steps = true;
  else if (step?.ceiling !== undefined) out.step_cap = step.ceiling;
  return out;
}

export function useCapChoice() {
  const [tokenCap, setTokenCap] = useState<CapValue | null>(null);
  const [stepCap, setStepCap] = useState<CapValue | null>(null);
  const reset = useCallback(() => {
    setTokenCap(null);
    setStepCap(null);
  }, []);
  const valueFor = (v: CapValue | null, recommended: number): CapValue => (v && (v.unlimited || v.ceiling !== undefined) ? v : { ceiling: recommended });
  const toFields = (defaultCeiling?: number) => capFields(tokenCap, stepCap, defaultCeiling);
  return { tokenCap, setTokenCap, stepCap, setStepCap, reset, valueFor, toFields };
}

const HINTS = {
  steps: 'Each step can keep calling tools until it finishes or fails. Cost is still bounded by the token cap.',
  tokens: 'Nothing will stop this run on cost. Each step still has its own budget, so a single step cannot run away — but the run as a whole has no limit.',
};

export function TokenCapPicker({
  recommended, spent = 0, value, onChange, unit = 'tokens', label,
}: {
  recommended: number;
  spent?: number;
  value: CapValue | null | undefined;
  onChange: (v: CapValue) => void;
  unit?: 'tokens' | 'steps';
  label?: string;
}) {
  const [picked, setPicked] = useState<Mode | null>(null);
  const [typed, setTyped] = useState<string>(String(value?.ceiling ?? recommended));
  const mode = picked ?? capMode(value, recommended);
  const fieldLabel = label ?? (unit === 'steps' ? 'Tool-step cap' : 'Token cap');
  const typedNumber = Number(typed);
  const pick = (m: Mode) => {
    setPicked(m);
    if (m === 'recommended') onChange({ ceiling: recommended });
    else if (m === 'unlimited') onChange({ unlimited: true });
    else {
      const n = Number(typed);
      onChange({ ceiling: Number.isFinite(n) && n > 0 ? n : recommended });
    }
  };
  return (
    <FieldLabel label={fieldLabel}>
      <div className="flex flex-wrap items-center gap-2">
        <RadioGroup
          label={fieldLabel}
          value={mode}
          onChange={pick}
          options={[
            { value: 'recommended', label: `${compactCount(recommended)} ${unit}` },
            { value: 'custom', label: 'Set a cap' },
            { value: 'unlimited', label: 'No cap' },
          ]}
        />
        {mode === 'custom' && (
          <input
            type="number"
            min={1}
            value={typed}
            placeholder={unit === 'steps' ? 'Tool steps' : 'Tokens'}
            aria-label={label ? `${label}, ${unit}` : unit}
            onChange={(e) => {
              setTyped(e.target.value);
              const n = Number(e.target.value);
              onChange({ ceiling: Number.isFinite(n) && e.target.value.trim() !== '' ? n : 0 });
            }}
            className="h-8 w-32 rounded-lg border border-[var(--card-border)] bg-transparent px-2 text-sm"
          />
        )}
        {mode === 'unlimited' && <HintNote side="right">{HINTS[unit]}</HintNote>}
      </div>
      {unit === 'tokens' && mode === 'custom' && typedNumber > 0 && typedNumber <= spent && (
        <p role="alert" className="text-xs" style={{ color: 'var(--tone-danger)' }}>
          This run has already spent {compactCount(spent)} tokens, so it would stop again immediately. Set a cap above that.
        </p>
      )}
    </FieldLabel>
  );
}
