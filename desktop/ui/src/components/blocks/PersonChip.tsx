import { useEffect, useState } from 'react';
import { organizationsApi, type Member } from '../../lib/account';
import { useOrganizations } from '../../app/auth';
import { Avatar } from '../portraits/Avatar';
import { displayName } from './names';

// The member list of each organisation, loaded by the first chip that needs it.
const lists = new Map<string, Promise<Member[]>>();

function membersOf(orgId: string): Promise<Member[]> {
  let p = lists.get(orgId);
  if (!p) {
    p = organizationsApi.listMembers(orgId).catch(() => {
      lists.delete(orgId);
      return [];
    });
    lists.set(orgId, p);
  }
  return p;
}

export function personName(members: Member[], userId: string) {
  const m = members.find((x) => x.userId === userId);
  return { member: m, ...displayName('person', { displayName: m?.displayName, loading: members.length === 0, missing: members.length > 0 && !m }) };
}

export function PersonChip({ userId, size = 18, showName = true }: { userId: string; size?: number; showName?: boolean }) {
  const { activeOrgId } = useOrganizations();
  const [members, setMembers] = useState<Member[]>([]);
  useEffect(() => {
    if (!activeOrgId || !userId) return;
    let current = true;
    setMembers([]);
    void membersOf(activeOrgId).then((list) => current && setMembers(list));
    return () => {
      current = false;
    };
  }, [activeOrgId, userId]);
  if (!userId) return null;
  const { member, name } = personName(members, userId);
  return (
    <span className="inline-flex items-center gap-1.5" title={member?.email || name}>
      <Avatar name={name} src={member?.profilePictureUrl} size={size} />
      {showName && <span className="truncate text-xs">{name}</span>}
    </span>
  );
}
