import { useEffect, useRef, useState, type CSSProperties } from 'react';
import { PROP_INK, portraitDetails, portraitTiming, propColor, type Character } from './portrait';

// The robot portrait as an SVG on a 100 × 100 grid. Motion lives in
// styles.css (the "pt-" classes); the element only sets its tempo and offset.


function head(shape: number, fill: string, stroke: string) {
  const common = { fill, stroke, strokeWidth: 2.5 };
  switch (shape) {
    case 1:
      return <rect x="24" y="28" width="52" height="44" rx="6" {...common} />;
    case 2:
      return <rect x="22" y="30" width="56" height="40" rx="20" {...common} />;
    case 3:
      return <path d="M24 70 V52 a26 26 0 0 1 52 0 V70 Z" {...common} />;
    case 4:
      return <path d="M34 28 H66 L76 38 V62 L66 72 H34 L24 62 V38 Z" {...common} />;
    default:
      return <rect x="24" y="28" width="52" height="44" rx="16" {...common} />;
  }
}

function antenna(kind: number, color: string, shade: string) {
  switch (kind) {
    case 0:
      return <g className="pt-antenna"><line x1="50" y1="28" x2="50" y2="16" stroke={shade} strokeWidth="2.5" /><circle cx="50" cy="14" r="4" fill={color} stroke={shade} strokeWidth="2" /></g>;
    case 1:
      return <g className="pt-antenna" fill={color} stroke={shade} strokeWidth="2"><path d="M24 44 L14 38 V56 L24 52 Z" /><path d="M76 44 L86 38 V56 L76 52 Z" /></g>;
    case 2:
      return <g className="pt-antenna" stroke={shade} strokeWidth="2.5"><line x1="40" y1="28" x2="36" y2="16" /><line x1="60" y1="28" x2="64" y2="16" /><circle cx="36" cy="15" r="3" fill={color} /><circle cx="64" cy="15" r="3" fill={color} /></g>;
    case 3:
      return <ellipse className="pt-antenna" cx="50" cy="18" rx="14" ry="4" fill="none" stroke={shade} strokeWidth="2.5" />;
    case 4:
      return <path className="pt-antenna" d="M52 12 L44 22 H51 L47 29" fill="none" stroke={shade} strokeWidth="2.5" strokeLinejoin="round" />;
    default:
      return null;
  }
}

function statusEye(icon: string, x: number, color: string) {
  const y = 48;
  switch (icon) {
    case 'pause':
      return <g key={x} fill={color}><rect x={x - 4} y={y - 5} width="3" height="10" /><rect x={x + 1} y={y - 5} width="3" height="10" /></g>;
    case 'check':
      return <path key={x} d={`M${x - 5} ${y} l4 4 l7 -8`} stroke={color} strokeWidth="2.5" fill="none" />;
    case 'cross':
      return <g key={x} stroke={color} strokeWidth="2" fill="none"><circle cx={x} cy={y} r="5" /><line x1={x - 3.5} y1={y + 3.5} x2={x + 3.5} y2={y - 3.5} /></g>;
    case 'plug':
      return <g key={x} stroke={color} strokeWidth="2" fill="none"><path d={`M${x - 4} ${y - 5} v4 M${x + 4} ${y - 5} v4 M${x - 6} ${y - 1} h12 v3 a6 6 0 0 1 -12 0 Z`} /></g>;
    default:
      return <g key={x}><path d={`M${x} ${y - 6} L${x + 6} ${y + 5} H${x - 6} Z`} fill={color} /><rect x={x - 0.75} y={y - 2} width="1.5" height="4" fill="#203044" /></g>;
  }
}

export interface AgentPortraitProps {
  character: Character;
  activity: string;
  size?: number;
  still?: boolean;
  speaking?: boolean;
  intensity?: number;
  accessory?: 'auto' | 'glasses' | 'headphones' | 'cap';
  expression?: string;
  timing?: string;
}

export function AgentPortrait({
  character, activity: activityId, size = 160, still = false, speaking = false, intensity = 1, accessory = 'auto', expression = 'auto', timing,
}: AgentPortraitProps) {
  const d = portraitDetails(activityId, size, accessory);
  const expr = expression === 'auto' ? d.expression : expression;
  const ref = useRef<SVGSVGElement>(null);
  const [visible, setVisible] = useState(true);
  useEffect(() => {
    const el = ref.current;
    if (still || !el || typeof IntersectionObserver === 'undefined') return;
    const io = new IntersectionObserver(([e]) => setVisible(e.isIntersecting));
    io.observe(el);
    return () => io.disconnect();
  }, [still]);
  const { color, shade } = character;
  const prop = propColor(color, shade);
  const t = portraitTiming(timing ?? character.name, intensity);
  const moving = !still;
  const style = {
    width: size,
    height: size,
    borderRadius: '19%',
    '--pt-tempo': `${t.tempo}s`,
    '--pt-delay': `${t.delay}s`,
  } as CSSProperties;
  const eyeH = expr === 'happy' ? 3 : expr === 'sleepy' ? 1.5 : 6;
  const eyes = d.statusEyes
    ? [statusEye(d.statusEyes.icon, 40, d.statusEyes.color), statusEye(d.statusEyes.icon, 60, d.statusEyes.color)]
    : d.closedEyes
      ? [38, 58].map((x) => <path key={x} d={`M${x} 48 q4 4 8 0`} stroke="#203044" strokeWidth="2.5" fill="none" />)
      : [40, 60].map((x) => <rect key={x} className="pt-blink" x={x - 3} y={48 - eyeH / 2} width="6" height={eyeH} rx="3" fill="#203044" />);
  const talking = speaking || d.activity.id === 'speaking';
  return (
    <svg
      ref={ref}
      viewBox="0 0 100 100"
      role="img"
      aria-label={`${character.name}, ${d.activity.label}`}
      data-activity={d.activity.id}
      data-portrait={`${character.color}|${character.shade}|${character.shape}|${character.antenna}|${character.description}`}
      className={`pt shrink-0 ${moving ? `pt-moving pt-${d.activity.id}` : ''} ${visible ? '' : 'pt-hidden'}`}
      style={style}
    >
      <rect width="100" height="100" fill={`color-mix(in srgb, ${color} 22%, #ffffff)`} />
      <g className="pt-head">
        {!d.hidesAntenna && antenna(character.antenna, color, shade)}
        {head(character.shape, color, shade)}
        <rect x="32" y="38" width="36" height="22" rx="9" fill="#ffffff" opacity="0.85" />
        <g className="pt-gaze">{eyes}</g>
        {(expr === 'focused' || expr === 'determined') && (
          <g stroke="#203044" strokeWidth="2" transform={expr === 'determined' ? 'rotate(12 50 40)' : undefined}>
            <line x1="36" y1="40" x2="44" y2="40" />
            <line x1="56" y1="40" x2="64" y2="40" />
          </g>
        )}
        {talking ? (
          <ellipse className="pt-talk" cx="50" cy="57" rx="4" ry="2.5" fill="#203044" />
        ) : (
          <path d="M45 56 q5 3 10 0" stroke="#203044" strokeWidth="2" fill="none" />
        )}
        {d.accessory === 'glasses' && (
          <g stroke={PROP_INK} strokeWidth="1.8" fill="none"><circle cx="40" cy="48" r="6" /><circle cx="60" cy="48" r="6" /><line x1="46" y1="48" x2="54" y2="48" /></g>
        )}
        {d.accessory === 'headphones' && (
          <g fill={prop} stroke={PROP_INK} strokeWidth="1.5"><path d="M22 48 a28 28 0 0 1 56 0" fill="none" strokeWidth="3" /><rect x="17" y="44" width="8" height="14" rx="3" /><rect x="75" y="44" width="8" height="14" rx="3" /></g>
        )}
        {d.accessory === 'cap' && <path d="M26 32 a24 16 0 0 1 48 0 Z M70 32 h14 v3 h-14 Z" fill={prop} stroke={PROP_INK} strokeWidth="1.5" />}
        {d.accessory === 'chef' && <path d="M32 30 a8 8 0 0 1 8 -12 a10 10 0 0 1 20 0 a8 8 0 0 1 8 12 Z" fill="#ffffff" stroke={PROP_INK} strokeWidth="1.5" />}
      </g>
      <rect x="34" y="74" width="32" height="20" rx="8" fill={shade} />
      {d.workProp && (
        <g className="pt-prop" opacity={d.dimmed ? 0.65 : 1}>
          <rect x="60" y="70" width="30" height="22" rx="3" fill={prop} stroke={PROP_INK} strokeWidth="1.5" />
          <g className="pt-lines" stroke={PROP_INK} strokeWidth="1.5">
            <line x1="64" y1="76" x2="84" y2="76" />
            <line x1="64" y1="81" x2="80" y2="81" />
            <line x1="64" y1="86" x2="82" y2="86" />
          </g>
        </g>
      )}
      {d.watch && (
        <g className="pt-watch" opacity={0.65}>
          <path d="M62 90 L72 74" stroke={shade} strokeWidth="5" strokeLinecap="round" />
          <circle cx="72" cy="74" r="4" fill={prop} stroke={PROP_INK} strokeWidth="1.5" />
        </g>
      )}
      {d.offDutyProp && (
        <g className="pt-prop" fill={prop} stroke={PROP_INK} strokeWidth="1.5">
          {d.activity.id === 'sleeping' ? (
            <text x="74" y="26" fontSize="12" stroke="none" fill={PROP_INK}>z z</text>
          ) : d.activity.id === 'music' || d.activity.id === 'dancing' ? (
            <text x="72" y="28" fontSize="14" stroke="none" fill={PROP_INK}>♪♫</text>
          ) : (
            <rect x="66" y="74" width="20" height="18" rx="4" />
          )}
        </g>
      )}
    </svg>
  );
}

