
SELECT total_mem_mb
      ,ROUND(MIN(sts[7])/1000000,2) min_mem_mb
      ,ROUND(MAX(sts[8])/1000000,2) max_mem_mb
      ,ROUND((SUM(sts[6])/total_cnt)/1000000,2) avg_mem_mb
      ,SUM(cnt) executions
      ,SUM(sts[15]) errors
      ,sqlID
      ,uncompress(txt) statement
FROM `b`.`s`.`c` as awr
WHERE meta(awr).id BETWEEN "awrs::2024-03-01T09:00:00" AND "awrs::2024-03-01T11:00:00~" AND NOT REGEXP_LIKE(meta(awr).id, "^awrs::2024-03-01T11:00:00[.][0-9]*[1-9].*$")
GROUP BY sqlID, txt
LETTING total_mem_mb = round(SUM(sts[6]/cnt)/1000000,2), total_cnt = SUM(cnt)
ORDER BY total_mem_mb DESC, sqlID LIMIT 3